// The last line of a process that a fatal signal ends: SIGSEGV, SIGBUS,
// SIGFPE, SIGILL or SIGABRT (a fault in a library, an assertion) would
// otherwise end it with no word on standard error or in the log.
//
// The handler writes "Fatal signal <name>" to standard error and, when the
// logger points at a log file, the same line with the log's date and time
// prefix to it; then it restores the signal's default action and raises it
// again, so the core dump and the exit status are those the signal gives
// without the handler. It is async-signal-safe: it formats with its own
// digits, takes the time from clock_gettime and turns it into local time
// with the UTC offset kept at installation (localtime_r is not safe in a
// handler; a change of offset during the run is not followed).
//
// Sanitizer builds keep their own reports: there the install does nothing.
#pragma once

namespace vardek {

// Installs the handler for the five signals; call once, on the main thread,
// early in the process.
void installFatalSignalHandlers();

}  // namespace vardek
