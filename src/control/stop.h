// Stop control: the stop request and its two timed sources.
//
// A stop request makes every producer finish after the user it is handling,
// so the run drains what was handed out and ends through the run driver's
// normal path. It never ends the process. It comes from the first SIGINT or
// SIGTERM (setTerm), from the run timeout (armTimeout) or from the remover's
// error limit.
//
// exit() may be called from any thread, at the same time as other calls and
// any number of times. A request made before the worker slots exist is
// remembered, and the loop flags are then created already cleared.
#pragma once

#include <string_view>

#include "base/duration.h"

namespace vardek {

// The stop request: for each worker index i in increasing order, the log line
// "EXIT  <i>", the same line on standard output, then loop[i] cleared. The
// first request of a run writes "Stop requested: <why>" to the log before
// those lines, so the log says what ended the run. Touches nothing else and
// waits for nothing.
void exit(std::string_view why);

// Blocks SIGINT and SIGTERM in the calling thread and starts the signal
// waiter, a thread of its own that takes the first of them and calls exit() with
// the signal's name.
// Call it on the main thread before any other thread starts, so that every
// later thread inherits the mask and only the waiter ever takes the signals;
// once it has taken one, later signals stay pending and change nothing.
void setTerm();

// A one-shot timer: exit() once, on a thread of its own, after d. Never
// cancelled; when the run ends first the process end discards it.
void armTimeout(Duration d);

}  // namespace vardek
