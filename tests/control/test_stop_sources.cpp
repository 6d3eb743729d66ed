// The stop request's sources: the run timeout, the grace timer, and the
// signal waiter (in a child process of this test program, so the signal mask
// is set before any other thread).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/logger.h"
#include "control/stop_sources.h"
#include "pipeline/stop_request.h"
#include "support/e2e.h"
#include "support/entries.h"
#include "support/sinks.h"

extern char** environ;

namespace vardek {
namespace {

using namespace std::chrono_literals;

using test::allCleared;
using test::countOf;
using test::readFile;
using test::Sinks;
using test::tempPath;

bool waitCleared(const StopRequest& s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (allCleared(s)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return allCleared(s);
}

TEST(Stop, TimeoutFiresOnceAfterItsDuration) {
  auto s = std::make_shared<StopRequest>(2);
  Sinks sinks;
  const auto start = std::chrono::steady_clock::now();
  armTimeout(s, 300ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s->running(0).load());
  EXPECT_TRUE(s->running(1).load());
  ASSERT_TRUE(waitCleared(*s, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  std::this_thread::sleep_for(300ms);
  sinks.restore();
  EXPECT_EQ(sinks.out(), "EXIT  0\nEXIT  1\n");
}

// The grace timer starts with the first stop request, also one that came
// before it was armed, and acts only when the run has not ended by then.
TEST(Stop, GraceExpiresOnlyForARunNotEndedInTime) {
  struct Case {
    std::string name;
    bool requestFirst;  // the stop came before the timer was armed
    bool endInTime;     // the run writes its Stop line within the grace
    int calls;
  };
  const Case cases[] = {
      {"request after arming", false, false, 1},
      {"request before arming", true, false, 1},
      {"the run ends in time", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<StopRequest>(1);
    Sinks sinks;
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    if (c.requestFirst) s->request("test");
    armStopGrace(s, 300ms, [calls] { ++*calls; });
    if (!c.requestFirst) s->request("test");
    if (c.endInTime) s->end();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls->load(), 0) << "before the grace ran out";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls->load(), c.calls);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
}

// The signal tests run in a child: this program again, with only the named
// disabled case selected, its log and standard output in files.
struct ChildResult {
  int status = -1;
  std::string out, log;
};

ChildResult runChild(const std::string& testName) {
  ChildResult r;
  const std::string out = tempPath(testName + ".out");
  const std::string log = tempPath(testName + ".log");
  const std::string filter = "--gtest_filter=StopSignal.DISABLED_" + testName;
  const std::string logEnv = "VARDEK_STOP_LOG=" + log;
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return r;
  self.resize(static_cast<size_t>(n));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {self, filter, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = {logEnv};
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  waitpid(pid, &r.status, 0);
  r.out = readFile(out);
  r.log = readFile(log);
  return r;
}

void childSetup() {
  const char* log = std::getenv("VARDEK_STOP_LOG");
  ASSERT_NE(log, nullptr);
  int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  setLogFd(fd);
}

TEST(StopSignal, DISABLED_DuringRun) {
  childSetup();
  auto s = std::make_shared<StopRequest>(2);
  setTerm(s, std::make_shared<ProgressHook>());
  ASSERT_TRUE(s->running(0).load());
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(waitCleared(*s, 5s));
  // Later signals of either kind change nothing and end nothing.
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(300ms);
  writeOut("child still running\n");
}

TEST(StopSignal, FirstSignalStopsLaterOnesDoNothing) {
  ChildResult r = runChild("DuringRun");
  ASSERT_TRUE(WIFEXITED(r.status)) << "child ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  EXPECT_EQ(countOf(r.out, "EXIT  0\n"), 1u) << r.out;
  EXPECT_EQ(countOf(r.out, "EXIT  1\n"), 1u) << r.out;
  EXPECT_NE(r.out.find("EXIT  0\nEXIT  1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("child still running"), std::string::npos) << r.out;
  EXPECT_EQ(countOf(r.log, " EXIT  0\n"), 1u) << r.log;
  EXPECT_EQ(countOf(r.log, " EXIT  1\n"), 1u) << r.log;
}

}  // namespace
}  // namespace vardek
