// The process's exit statuses, all of them in one place. The lower layers
// return their errors; the run driver and its steps (start-up, the check,
// the PID guard) pick the status here, and the first failure of a run
// decides. A step that ends the run early gives its status back to the
// driver (as the code of its Error, or as the status start-up returns), and
// main ends the process with it through the one exit path (run_end.h).
#pragma once

namespace vardek::status {

// The run ended normally (also after a stop by signal or run timeout), or -h
// or -v printed their line.
inline constexpr int kOk = 0;
// The default paths could not be derived: argv[0] missing or empty, or the
// working directory could not be determined.
inline constexpr int kNoProgramPath = 1;
// An argument was refused (usage line after the reason), or -c does not fit
// the open-file limit.
inline constexpr int kUsage = 2;
// -check: the stores, the log and the PID file are usable, but the Xymon or
// InfluxDB server is not. A run would go on without them; a check does not
// pass them.
inline constexpr int kCheckReports = 3;
// -check: everything it could check is usable, but Redis refused ACL
// DRYRUN, so the user's rights for a run's commands are not verified; or
// llindex held no user to try the key patterns with (empty, or SRANDMEMBER
// refused), so the rights to the users' keys are not. Only when nothing
// else failed: a first run may still end with 254 on a refused command (no
// harmless probe exists for SADD, which creates a missing key).
inline constexpr int kCheckUnverified = 4;
// Another copy is running: another process holds the lock on the PID file.
// A success for the scheduler.
inline constexpr int kRunning = 250;
// The PID file could not be opened or is no regular file of its own.
inline constexpr int kPidFile = 251;
// The log file could not be opened or is of another kind, or root runs in
// folders that another user owns.
inline constexpr int kLogFile = 252;
// MongoDB could not be used: it could not be reached, its address was
// refused or the authentication failed; or it was lost during the run, or
// the error limit stopped the run, which then drained; or its inserts still
// waited when a stop's grace period ran out, and the run gave up on them.
inline constexpr int kMongoConnect = 253;
// The run drained and ended normally, but Redis could not be used during it.
inline constexpr int kRedisFailed = 254;

}  // namespace vardek::status
