// The end of a run that got past its options. The run driver's early ends
// (the log file, the PID file, MongoDB) leave through endRun instead of
// ending the process themselves, so that the step every run ends with (the
// metrics file) is taken on those paths too. Nothing else of the clean-up
// runs there: the caller has already sent its red status and removed a PID
// file it wrote.
#pragma once

#include <functional>

namespace vardek {

// The step endRun takes before the process ends; set once by the run driver
// on the main thread before the log file is opened.
void onRunEnd(std::function<void(int status)> step);

// Takes the step (when one is set) with status, then ends the process at
// once with status: no clean-up, no static destructors.
[[noreturn]] void endRun(int status);

}  // namespace vardek
