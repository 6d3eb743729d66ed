// The one way out of the process. Every run, the check and the ends of
// start-up included, ends in main through endRun with the status that
// runDriver gave back (status.h): the lower layers return their errors, the
// driver's steps return the status of an early end, and nothing else ends
// the process. Two ends are outside this path by nature: a fatal signal,
// which the handler raises again with its default action to end the process
// by that signal (base/fatal_signal.cpp), and a stop not honoured within its
// grace period, which leaves the workers still waiting on a store to the
// process end without joining them (run_grace.h).
//
// The end is direct: no static destructors and no joins. The consumers and
// removers never end (they wait on their channels until the process ends),
// and the static destructors would tear down the channels and stores under
// those threads. Nothing is lost by it: standard output and the log are
// unbuffered, and every step a run ends with was taken before.
#pragma once

#include <functional>

namespace vardek {

// The step endRun takes before the process ends: the metrics file of a run
// that got past its options, which every early end writes too. Set once by
// the run driver on the main thread before the log file is opened; set
// empty by the normal end, which writes the file itself before its
// clean-up.
void onRunEnd(std::function<void(int status)> step);

// Takes the step (when one is set) with status, then ends the process at
// once with status. Called by main alone.
[[noreturn]] void endRun(int status);

}  // namespace vardek
