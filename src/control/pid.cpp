#include "control/pid.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/logger.h"
#include "base/quote.h"
#include "control/options.h"

namespace vardek {

PID pid;

namespace {

// Exit statuses of the two refusals: -6 and -5 as signed values, seen by the
// shell as these.
constexpr int kStatusRunning = 250;
constexpr int kStatusPidFile = 251;

std::string osError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Reads the whole file into *content; on failure returns false with the
// operating system's error text in *error.
bool readFile(const std::string& path, std::string* content, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = osError("open", path, errno);
    return false;
  }
  content->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = osError("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The line of a refusal that ends the process goes to the log when toLog is
// set, else to standard output; and always to standard error, so that a
// scheduler's journal shows why the run did not start.
void refuse(bool toLog, const std::string& line) {
  if (toLog) {
    logLine(line);
  } else {
    writeOut(line);
  }
  writeErr(line);
}

}  // namespace

bool isProcessId(std::string_view text) {
  if (text.empty() || text.front() == '0') return false;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<pid_t>::max());
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
    if (value > kMax) return false;
  }
  return true;
}

bool PID::check() {
  std::string content;
  std::string error;
  if (!readFile(PIDFile, &content, &error)) {
    PID.clear();
    return false;
  }
  // A hand-written file may end in line breaks; only line feeds are dropped,
  // so "12\r" stays as it is and is not taken for process 12.
  size_t end = content.find_last_not_of('\n');
  content.resize(end == std::string::npos ? 0 : end + 1);
  PID = content;
  return readCmd();
}

bool PID::readCmd() {
  if (!isProcessId(PID)) {
    writeOut(spaced("cmdline error: ", "invalid process id " + quote(PID)));
    return false;
  }
  std::string cmd;
  std::string error;
  if (!readFile("/proc/" + PID + "/cmdline", &cmd, &error)) {
    writeOut(spaced("cmdline error: ", error));
    return false;
  }
  // The arguments are NUL-terminated; the separators inside stay.
  size_t first = cmd.find_first_not_of('\0');
  if (first == std::string::npos) {
    cmd.clear();
  } else {
    cmd = cmd.substr(first, cmd.find_last_not_of('\0') - first + 1);
  }
  if (cmd.find(opts.Exe) != std::string::npos) return true;
  writeOut("PID {" + PID + " " + PIDFile + "} used by " + cmd + "\n");
  return true;
}

void PID::Write(bool flag) {
  if (check()) {
    refuse(flag, spaced("Running: ", PID));
    std::_Exit(kStatusRunning);
  }
  int fd = ::open(PIDFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    refuse(flag, spaced("PID file error: ", osError("open", PIDFile, errno)));
    std::_Exit(kStatusPidFile);
  }
  std::string own = std::to_string(::getpid());
  // A short write or a failing close is not reported: the run goes on.
  [[maybe_unused]] ssize_t n = ::write(fd, own.data(), own.size());
  ::close(fd);
}

void PID::Remove() {
  if (::unlink(PIDFile.c_str()) != 0) {
    writeOut(spaced("RM file error: ", osError("remove", PIDFile, errno)));
  }
}

}  // namespace vardek
