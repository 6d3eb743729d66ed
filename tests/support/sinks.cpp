/*
 * Sends the log and descriptor 1 to per-process files, read back by path, until restore() or the
 * destructor ends it.
 */
#include "support/sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/logger.h"
#include "support/e2e.h"

namespace vardek::test {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "stop_" + std::to_string(getpid()) + "_" + name;
}

Sinks::Sinks() : log_(tempPath("log")), out_(tempPath("out")) {
  logFd_ = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  int outFd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // Taken before dup2 replaces descriptor 1, or the original output could not be put back.
  savedOut_ = dup(1);
  dup2(outFd, 1);
  close(outFd);
  setLogFd(logFd_);
}

Sinks::~Sinks() {
  restore();
}

void Sinks::restore() {
  // -1 means already restored, so the destructor does nothing after an explicit restore().
  if (savedOut_ < 0) return;
  setLogFd(-1);
  close(logFd_);
  dup2(savedOut_, 1);
  close(savedOut_);
  savedOut_ = -1;
}

std::string Sinks::log() const {
  return readFile(log_);
}
std::string Sinks::out() const {
  return readFile(out_);
}

bool allCleared(const StopRequest& s) {
  // Flags are loaded one by one, not as a snapshot; a size of 0 gives true.
  for (int64_t i = 0; i < s.size(); ++i)
    if (s.running(i).load()) return false;
  return true;
}

}  // namespace vardek::test
