#include "control/pid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "base/logger.h"
#include "base/quote.h"
#include "control/options.h"
#include "control/status.h"

namespace vardek {

namespace {

// Tries to lock a file that a copy that is ending may unlink in between; and
// waits for a new holder's id.
constexpr int kLockAttempts = 100;

std::string osError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Reads the whole file into *content; a failure carries the operating
// system's error text. Only a regular file is read, and a symbolic link is
// not followed: a FIFO would block the open or the read, and a device such
// as /dev/zero never ends.
Error readFile(const std::string& path, std::string* content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  content->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error failed(osError("read", path, errno));
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

// Whether path can serve as the PID file (a missing one can): it must be a
// regular file, not reached through a symbolic link, and not the log file.
Error unusable(const std::string& path, const FileId& logFile) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error();
  if (S_ISLNK(st.st_mode)) return Error("open " + path + ": a symbolic link, not followed");
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (logFile.is(st)) return Error("open " + path + ": the log file");
  return Error();
}

// The line of a refusal that ends the process goes to the log or to standard
// output; and always to standard error, so that a scheduler's journal shows
// why the run did not start.
// Another copy running is a success for the scheduler: a notice, not an
// error, in the journal.
void refuse(RefusalLine where, const std::string& line, Priority priority) {
  if (where == RefusalLine::ToLog) {
    logLine(line);
  } else {
    writeOut(line);
  }
  writeErr(line, priority);
}

// The id in the file that fd has open, with every trailing line feed dropped.
std::string holderId(int fd) {
  std::string content;
  char buf[64];
  ssize_t n = 0;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    content.append(buf, static_cast<size_t>(n));
    at += n;
  }
  size_t end = content.find_last_not_of('\n');
  content.resize(end == std::string::npos ? 0 : end + 1);
  return content;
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
  // A file that cannot be read names no live process; the start goes on
  // and Write says what it found.
  if (!readFile(PIDFile, &content).ok()) {
    PID.clear();
    return false;
  }
  // A hand-written file may end in line breaks; only line feeds are dropped,
  // so "12\r" stays as it is and is not taken for process 12.
  size_t end = content.find_last_not_of('\n');
  content.resize(end == std::string::npos ? 0 : end + 1);
  PID = content;
  // The own id was left by an earlier process that had the same id: a
  // restarted container whose first process is vardek again. Stale.
  if (PID == std::to_string(::getpid())) return false;
  return readCmd();
}

bool PID::readCmd() {
  if (!isProcessId(PID)) {
    writeOut(spaced("cmdline error: ", "invalid process id " + quote(PID)));
    return false;
  }
  std::string cmd;
  if (Error e = readFile("/proc/" + PID + "/cmdline", &cmd); !e.ok()) {
    writeOut(spaced("cmdline error: ", e.message()));
    return false;
  }
  // The arguments are NUL-terminated; the separators inside stay.
  size_t first = cmd.find_first_not_of('\0');
  if (first == std::string::npos) {
    cmd.clear();
  } else {
    cmd = cmd.substr(first, cmd.find_last_not_of('\0') - first + 1);
  }
  if (cmd.find(Exe) != std::string::npos) return true;
  writeOut("PID {" + PID + " " + PIDFile + "} used by " + escaped(cmd) + "\n");
  return true;
}

bool FileId::is(const struct stat& st) const {
  return set && st.st_dev == dev && st.st_ino == ino;
}

FileId FileId::of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, true};
}

Error PID::fail(RefusalLine where, int code, const std::string& line) {
  refuse(where, line, code == status::kRunning ? Priority::Notice : Priority::Error);
  return Error(line, code);
}

Error PID::Write(RefusalLine where) {
  // Before the open: another file's content must not reach standard output
  // as a process id.
  if (Error why = unusable(PIDFile, logFile); !why.ok()) {
    return fail(where, status::kPidFile, spaced("PID file error: ", why.message()));
  }
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kLockAttempts) {
      return fail(
          where, status::kPidFile,
          spaced("PID file error: ", "lock " + PIDFile + ": the file keeps being replaced"));
    }
    if (Error e = lockedFile(where, &fd); !e.ok()) return e;
  }
  // The lock is ours, so whatever id the file holds is stale. check prints
  // the line that says what now runs under that id, if anything; the start
  // goes on either way. A file this open created is empty and says nothing.
  if (!holderId(fd).empty()) check();
  std::string own = std::to_string(::getpid());
  // A short write is not reported: the run goes on, and the lock, not the
  // content, keeps a second copy out.
  [[maybe_unused]] int t = ::ftruncate(fd, 0);
  [[maybe_unused]] ssize_t n = ::pwrite(fd, own.data(), own.size(), 0);
  lockFd = fd;
  return Error();
}

Error PID::lockedFile(RefusalLine where, int* locked) {
  // Not truncated on open: the file of a running copy must keep its id. No
  // link followed, no wait on a FIFO; what was opened is checked again, since
  // the path may have changed since the look in Write.
  int fd = ::open(PIDFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string why = errno == ELOOP ? "open " + PIDFile + ": a symbolic link, not followed"
                                     : osError("open", PIDFile, errno);
    return fail(where, status::kPidFile, spaced("PID file error: ", why));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || logFile.is(st)) {
    ::close(fd);
    return fail(where, status::kPidFile,
                spaced("PID file error: ", "open " + PIDFile + ": not a regular file of its own"));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return lockRefused(where, fd);
  // A copy that ends unlinks the file before it lets go of the lock, so a
  // lock won on a file that is no longer at the path guards nothing: open
  // the path again.
  struct stat now {};
  if (::lstat(PIDFile.c_str(), &now) != 0 || !FileId::of(st).is(now)) {
    ::close(fd);
    return Error();
  }
  written = FileId::of(st);
  *locked = fd;
  return Error();
}

Error PID::lockRefused(RefusalLine where, int fd) {
  if (errno != EWOULDBLOCK) {
    const std::string why = osError("lock", PIDFile, errno);
    ::close(fd);
    return fail(where, status::kPidFile, spaced("PID file error: ", why));
  }
  // The holder writes its id right after it won the lock; an empty file is
  // given that moment before the line names it.
  for (int i = 0; i < kLockAttempts && holderId(fd).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  PID = holderId(fd);
  ::close(fd);
  return fail(where, status::kRunning, spaced("Running: ", PID));
}

void PID::Remove() {
  // Only the file this run wrote, still holding its id: after a hand-made
  // change the path may name another copy's PID file, or any other file.
  // The lock goes only after the unlink, so that no copy locks the old file
  // while it is still at the path.
  removeOwnFile();
  if (lockFd >= 0) ::close(lockFd);
  lockFd = -1;
}

void PID::removeOwnFile() {
  struct stat st {};
  if (::lstat(PIDFile.c_str(), &st) != 0) {
    writeOut(spaced("RM file error: ", osError("remove", PIDFile, errno)));
    return;
  }
  std::string content;
  if (!written.is(st) || !S_ISREG(st.st_mode) || !readFile(PIDFile, &content).ok() ||
      content != std::to_string(::getpid())) {
    writeOut(spaced("RM file error: ",
                    "remove " + PIDFile + ": no longer the file this run wrote, left in place"));
    return;
  }
  if (::unlink(PIDFile.c_str()) != 0) {
    writeOut(spaced("RM file error: ", osError("remove", PIDFile, errno)));
  }
}

}  // namespace vardek
