/*
 * Starts programs with fork and exec, watches them and ends them, with a plain pid as the only
 * handle. A server goes through spawnServer, then awaitServer, which polls a readiness test while
 * looking for an early exit, and at last stopServer. The pid variable belongs to the caller and is
 * set to -1 once the child is reaped, so that a later stop cannot signal a process that got the
 * same id.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vardek::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);

// True when the child has already ended (and reaps it).
bool exited(int pid) {
  int status = 0;
  // waitpid gives 0 while the child runs. Once it gives pid, the id is free for reuse.
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

[[noreturn]] void failSetup(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

std::string makeServerDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr)
    failSetup("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

std::string fileTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr size_t kTail = 4000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

int spawnServer(const std::vector<std::string>& args, const std::string& logPath,
                const std::string& user) {
  // Looked up before the fork: the child only makes system calls.
  const passwd* pw = nullptr;
  // Only root can change user; otherwise the name is ignored and the child runs as the current
  // user.
  if (!user.empty() && geteuid() == 0) {
    pw = getpwnam(user.c_str());
    if (pw == nullptr) failSetup("no system user " + user);
  }
  const uid_t uid = pw != nullptr ? pw->pw_uid : 0;
  const gid_t gid = pw != nullptr ? pw->pw_gid : 0;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) failSetup("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // The log is opened before the change of user, which would clear the
    // parent-death signal: so that comes after it.
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // The user changes last: without root's rights the two group calls would fail.
    if (pw != nullptr && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect would never trigger the signal; the changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int runToEnd(const std::vector<std::string>& args, const std::string& logPath,
             const std::string& user) {
  int pid = spawnServer(args, logPath, user);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void handOver(const std::string& dir, const std::string& user) {
  // Only the folder itself changes owner, not what is already in it.
  if (geteuid() != 0) return;
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) failSetup("no system user " + user);
  if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    failSetup("chown " + dir + ": " + std::strerror(errno));
}

void stopServer(int* pid, int signal) {
  if (*pid <= 0) return;
  kill(*pid, signal);
  auto deadline = Clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(*pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *pid = -1;
}

void awaitServer(int* pid, const std::string& name, const std::string& logPath,
                 const std::function<bool()>& ready) {
  auto deadline = Clock::now() + kStartLimit;
  while (!ready()) {
    // The pid is cleared before failSetup throws, because exited() has already reaped the child.
    if (exited(*pid)) {
      *pid = -1;
      failSetup(name + " ended at start:\n" + fileTail(logPath));
    }
    if (Clock::now() > deadline) {
      // The server is stopped here because an exception leaving a fixture's constructor means that
      // its destructor never runs.
      stopServer(pid);
      failSetup(name + " did not answer within 30 s:\n" + fileTail(logPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vardek::test
