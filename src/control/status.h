// The process's exit statuses, all of them in one place. Only control/ ends
// the process; the lower layers return their errors and the run driver (or
// start-up) picks the status here. The ends before the workers start are
// direct: no clean-up, no static destructors.
#pragma once

namespace vardek::status {

// The run ended normally (also after a stop by signal, run timeout or error
// limit), or -h or -v printed their line.
inline constexpr int kOk = 0;
// The default paths could not be derived: argv[0] missing or empty, or the
// working directory could not be determined.
inline constexpr int kNoProgramPath = 1;
// An argument was refused (usage line after the reason), or -c does not fit
// the open-file limit.
inline constexpr int kUsage = 2;
// Another copy is running: the PID file names a live process.
inline constexpr int kRunning = 250;
// The PID file could not be opened or is no regular file of its own.
inline constexpr int kPidFile = 251;
// The log file could not be opened or is of another kind.
inline constexpr int kLogFile = 252;
// MongoDB could not be reached, its address was refused or the
// authentication failed; or it was lost during the run, which then drained.
inline constexpr int kMongoConnect = 253;
// The run drained and ended normally, but Redis could not be used during it.
inline constexpr int kRedisFailed = 254;

}  // namespace vardek::status
