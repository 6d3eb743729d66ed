// Stop control: the two sources of a stop request besides the error limit.
//
// The request itself (requestStop in pipeline/slots.h) lives with the loop
// flags it clears; it makes every producer finish after the user it is
// handling, so the run drains what was handed out and ends through the run
// driver's normal path. Here are the first SIGINT or SIGTERM (setTerm) and the
// run timeout (armTimeout); the remover's error limit is the third source.
#pragma once

#include "base/duration.h"

namespace vardek {

// Blocks SIGINT and SIGTERM in the calling thread and starts the signal
// waiter, a thread of its own that takes the first of them and calls
// requestStop with the signal's name.
// Call it on the main thread before any other thread starts, so that every
// later thread inherits the mask and only the waiter ever takes the signals;
// once it has taken one, later signals stay pending and change nothing.
void setTerm();

// A one-shot timer: requestStop once, on a thread of its own, after d. Never
// cancelled; when the run ends first the process end discards it.
void armTimeout(Duration d);

}  // namespace vardek
