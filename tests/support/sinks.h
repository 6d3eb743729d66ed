// Standard output and the log pointed at files for a test of code that
// writes lines of its own (the stop request's EXIT lines, the timers).
#pragma once

#include <string>

#include "pipeline/stop_request.h"

namespace vardek::test {

// A path in the test's temporary folder, unique to this process.
std::string tempPath(const std::string& name);

// Points the log and file descriptor 1 at files for the life of the object,
// or until restore().
class Sinks {
 public:
  Sinks();
  ~Sinks();
  Sinks(const Sinks&) = delete;
  Sinks& operator=(const Sinks&) = delete;
  void restore();
  std::string log() const;
  std::string out() const;

 private:
  std::string log_, out_;
  int logFd_ = -1;
  int savedOut_ = -1;
};

// True when no index of s is running any more.
bool allCleared(const StopRequest& s);

}  // namespace vardek::test
