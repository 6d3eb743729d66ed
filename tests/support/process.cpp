#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vardek::test {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Our environment with the entries of extra replacing those of the same name.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void drain(int* fd, std::string* into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ::close(*fd);
    *fd = -1;
    return;
  }
}

// "/dev/shm/mongoc-<pid>" in buf, with async-signal-safe calls only.
const char* countersPath(pid_t pid, char (&buf)[64]) {
  static const char prefix[] = "/dev/shm/mongoc-";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  size_t at = 0;
  for (const char* p = prefix; *p != '\0'; ++p) buf[at++] = *p;
  while (n > 0) buf[at++] = digits[--n];
  buf[at] = '\0';
  return buf;
}

}  // namespace

Command command(const std::string& path, std::vector<std::string> args) {
  Command c;
  c.path = path;
  c.args.push_back(path);
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

Background::Background(const Command& cmd) {
  deadline_ = std::chrono::steady_clock::now() + cmd.timeout;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result_.startError = std::strerror(errno);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result_.startError = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> args = cmd.args;
  std::vector<std::string> env = mergedEnv(cmd.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const char* cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
  const bool removeCwd = cmd.removeCwd;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    if (removeCwd && cwd != nullptr && ::rmdir(cwd) != 0) ::_exit(126);
    // The MongoDB driver creates /dev/shm/mongoc-<pid> as the program loads,
    // before any of its code runs, and warns on standard error when the file
    // is there already. One left by an earlier process with this id (a test
    // program, or a run that ended before removing it) belongs to nobody now
    // and would put that warning into the output under test.
    char counters[64];
    ::unlink(countersPath(::getpid(), counters));
    ::execve(cmd.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    result_.startError = std::strerror(errno);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Background::~Background() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Background::signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

Result Background::wait() {
  if (pid_ <= 0 || done_) return result_;
  while (outFd_ >= 0 || errFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timedOut = true;
      ::kill(pid_, SIGKILL);
      // The pipes close when the child dies, unless it left descendants
      // holding them; do not wait for those.
      break;
    }
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain(&outFd_, &result_.out);
    if (fds[1].revents != 0) drain(&errFd_, &result_.err);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result_.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  done_ = true;
  return result_;
}

Result run(const Command& cmd) {
  Background child(cmd);
  return child.wait();
}

}  // namespace vardek::test
