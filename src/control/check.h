// The check mode (-check): every target a run would use is tried as the run
// would use it, and nothing is changed. No member leaves llindex, no document
// is stored, no log line and no PID file are written, no status goes to Xymon
// and no point to InfluxDB. One line per target goes to standard output.
#pragma once

#include <string>

namespace vardek {

// The two files a run makes, each with the kinds of file the run accepts.
enum class RunFile {
  Log,  // a regular file or a character device; links followed
  Pid,  // a regular file, not reached through a symbolic link
};

// Why the run could not make or write its file at path, or "" when it could:
// an existing one must be of a kind the run accepts and writable, a missing
// one needs a writable folder to be made in. Nothing is created.
std::string unwritable(const std::string& path, RunFile kind);

// Runs the check on opts and dbs and returns the status it ends with: 0 when
// every target is usable; otherwise the status a run would end with for the
// first unusable target in a run's order (log 252, PID file 251, MongoDB 253,
// Redis 254), or 3 when only the Xymon or InfluxDB server is unusable.
int runCheck();

}  // namespace vardek
