/*
 * Keeps one replaceable step for the whole process, which endRun calls without a lock before it
 * ends the process.
 */
#include "control/run_end.h"

#include <cstdlib>
#include <utility>

namespace vardek {
namespace {

std::function<void(int)>& endStep() {
  static std::function<void(int)> step;
  return step;
}

}  // namespace

void onRunEnd(std::function<void(int status)> step) {
  endStep() = std::move(step);
}

void endRun(int status) {
  // Calling an empty std::function would throw.
  if (endStep()) endStep()(status);
  std::_Exit(status);
}

}  // namespace vardek
