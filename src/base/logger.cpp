#include "base/logger.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/timefmt.h"

namespace vardek {
namespace {

std::atomic<int> log_fd{-1};
// Standard error is the journal: its lines get priority prefixes.
std::atomic<bool> journal{false};
// Standard output is the same journal stream as standard error.
std::atomic<bool> shared_stream{false};
// Standard output's last write left a line unfinished (no line feed at its
// end) on the shared stream.
std::atomic<bool> open_line{false};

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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// text with "<n>" at the start of each of its lines, after a line feed that
// ends standard output's unfinished line on the shared stream.
std::string prefixed(std::string_view text, Priority priority) {
  const std::string mark = fmt::format("<{}>", static_cast<int>(priority));
  std::string out = takeJournalOpenLine() ? "\n" : "";
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out += mark;
    out += text.substr(at, next - at);
    at = next;
  }
  return out;
}

}  // namespace

void detectJournal(const char* journalStream) {
  journal = false;
  shared_stream = false;
  open_line = false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  if (journalStream == nullptr ||
      std::sscanf(journalStream, "%llu:%llu%c", &dev, &ino, &end) != 2) {
    return;
  }
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0 || err.st_dev != dev || err.st_ino != ino) return;
  journal = true;
  struct stat out {};
  shared_stream = ::fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, err);
}

bool journalIsStderr() {
  return journal.load();
}

bool takeJournalOpenLine() {
  return open_line.exchange(false);
}

void setLogFd(int fd) {
  log_fd.store(fd);
}

int logFd() {
  int fd = log_fd.load();
  return fd < 0 ? STDERR_FILENO : fd;
}

void logLine(std::string_view text, Priority priority) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line += text;
  if (line.back() != '\n') line += '\n';
  const int fd = log_fd.load();
  if (fd >= 0) {
    writeAll(fd, line);
  } else {
    writeErr(line, priority);
  }
}

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
  if (shared_stream && !text.empty()) open_line = text.back() != '\n';
}

void writeErr(std::string_view text, Priority priority) {
  if (!journal) {
    writeAll(STDERR_FILENO, text);
    return;
  }
  writeAll(STDERR_FILENO, prefixed(text, priority));
}

void tellJournal(std::string_view text, Priority priority) {
  if (journal) writeErr(text, priority);
}

}  // namespace vardek
