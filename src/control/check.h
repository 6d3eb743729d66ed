// The check mode (-check): every target a run would use is tried as the run
// would use it, and nothing is changed. No member leaves llindex, no document
// is stored, no log line and no PID file are written, no status goes to Xymon
// and no point to InfluxDB. One line per target goes to standard output.
#pragma once

#include <string>

#include "base/error.h"
#include "control/dbs.h"
#include "control/options.h"

namespace vardek {

// The two files a run makes, each with the kinds of file the run accepts.
enum class RunFile {
  Log,  // a regular file or a character device; links followed
  Pid,  // a regular file, not reached through a symbolic link
};

// Whether the run could make or write its file at path; the refusal says
// why: an existing one must be of a kind the run accepts and writable, a
// missing one needs a writable folder to be made in. Nothing is created.
Error unwritable(const std::string& path, RunFile kind);

// Whether root may run here; refused when root runs with a log or PID
// folder that another user owns (the package's folders belong to "vardek"),
// where it would leave root-owned files that the service's runs cannot open.
// The refusal names the owner and the command to run instead:
// "running as root in folders owned by vardek; run it as that user: runuser
// -u vardek -- <argv>".
Error foreignRootRefusal(const Options& opts, int argc, char** argv);

// Runs the check on opts and dbs and returns the status it ends with: 2 at
// once, with its line on standard error, for a -c beyond the open-file limit
// as a run refuses it; 0 when
// every target is usable and every right verified; otherwise the status a
// run would end with for the first unusable target in a run's order (log and
// a root run in another user's folders 252, PID file 251, MongoDB 253, Redis
// 254), then 3 when a report target (Xymon, InfluxDB, the metrics folder) is
// unusable, then 4 when Redis refused ACL DRYRUN and the rights of a run
// could not be verified, or when llindex held no user whose keys the key
// patterns could be tried with (empty, or SRANDMEMBER refused). argv is the
// command line, for the root refusal.
int runCheck(const Options& opts, const Dbs& dbs, int argc, char** argv);

}  // namespace vardek
