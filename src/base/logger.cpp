#include "base/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/timefmt.h"

namespace vardek {
namespace {

std::atomic<int> log_fd{-1};

// Writes all of data with as few write(2) calls as the kernel allows: one, for
// every line this system writes to a file or terminal.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setLogFd(int fd) {
  log_fd.store(fd);
}

int logFd() {
  int fd = log_fd.load();
  return fd < 0 ? STDERR_FILENO : fd;
}

void logLine(std::string_view text) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line += text;
  if (line.back() != '\n') line += '\n';
  writeAll(logFd(), line);
}

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace vardek
