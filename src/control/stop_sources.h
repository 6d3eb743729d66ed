// Stop control: the two sources of a stop request besides the error limit.
//
// The request itself (pipeline/stop_request.h) is part of the run's context; it
// makes every producer finish after the user it is handling and every
// consumer cut the user it is storing between entries, so the run drains
// what was handed out and ends through the run driver's normal path. Here
// are the first SIGINT, SIGTERM or SIGHUP (setTerm) and the run timeout
// (armTimeout); the remover's error limit and a failed store (the run's
// health) are the others. The same waiter takes SIGUSR1, which asks for a
// progress line and stops nothing. The grace timer (armStopGrace) gives a
// stop a bounded time before the run driver stops waiting on its stores.
//
// Each thread started here holds the stop request it calls, so the request
// lives as long as any of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/duration.h"
#include "control/progress.h"
#include "pipeline/stop_request.h"

namespace vardek {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread
// and starts the signal waiter, a thread of its own that takes them all: the
// first SIGINT, SIGTERM or SIGHUP requests stop with the signal's name,
// later ones change nothing; SIGUSR1 asks progress for a line at once,
// SIGUSR2 does nothing. SIGQUIT keeps its default. Call it on the main
// thread before any other thread starts, so that every later thread
// inherits the mask and only the waiter ever takes the signals.
void setTerm(std::shared_ptr<StopRequest> stop, std::shared_ptr<ProgressHook> progress);

// A one-shot timer: requests stop once, on a thread of its own, after d.
// Never cancelled: one that fires after the run wrote its Stop line (while a
// report still waits on its server) finds the stop requests ended and
// writes nothing (StopRequest::end); one still asleep when the process ends
// goes with it.
void armTimeout(std::shared_ptr<StopRequest> stop, Duration d);

// How long a stop request may take to be honoured before the run stops
// waiting on its stores.
inline constexpr std::chrono::seconds kStopGrace{15};

// From the first request of stop on (at once when one came already), a timer
// on a thread of its own: once grace has passed and the run has not yet
// written its Stop line (StopRequest::end), calls onExpiry on that thread.
void armStopGrace(std::shared_ptr<StopRequest> stop, Duration grace,
                  std::function<void()> onExpiry);

}  // namespace vardek
