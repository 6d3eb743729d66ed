// The line a fatal signal leaves: a child process installs the handler,
// points the logger at a file and raises the signal; the child must still
// die of that signal, with the line on its standard error and, prefixed
// with the local date and time, in its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fatal_signal.h"
#include "base/logger.h"
#include "base/timefmt.h"

namespace vardek {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstalled = false;
#else
constexpr bool kInstalled = true;
#endif

std::string readAll(int fd) {
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Death {
  int status = 0;
  std::string err;
  std::string log;
};

// A child that raises sig with the handler installed and its log at log.
Death raiseInChild(int sig, const std::filesystem::path& log) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    setLogFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    installFatalSignalHandlers();
    ::raise(sig);
    std::_Exit(0);  // not reached while the signal ends the process
  }
  ::close(pipeFds[1]);
  Death d;
  d.err = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  ::waitpid(child, &d.status, 0);
  d.log = fileText(log);
  return d;
}

TEST(FatalSignal, EachLeavesItsLineAndStillEndsTheProcess) {
  if (!kInstalled) GTEST_SKIP() << "sanitizer builds keep their own reports";
  const std::filesystem::path dir = ::testing::TempDir();
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"},
               {SIGBUS, "SIGBUS"},
               {SIGFPE, "SIGFPE"},
               {SIGILL, "SIGILL"},
               {SIGABRT, "SIGABRT"}};
  for (const auto& c : cases) {
    const std::filesystem::path log = dir / (std::string("fatal-") + c.name + ".log");
    std::filesystem::remove(log);
    const auto before = std::chrono::system_clock::now();
    const Death d = raiseInChild(c.sig, log);
    const auto after = std::chrono::system_clock::now();

    ASSERT_TRUE(WIFSIGNALED(d.status)) << c.name << ": status " << d.status;
    EXPECT_EQ(WTERMSIG(d.status), c.sig) << c.name;
    const std::string line = std::string("Fatal signal ") + c.name + "\n";
    EXPECT_EQ(d.err, line) << c.name;
    // The prefix is the logger's own, of a second between before and after.
    const bool prefixed = d.log == logPrefix(before) + line || d.log == logPrefix(after) + line;
    EXPECT_TRUE(prefixed) << c.name << ": " << d.log << " not within " << logPrefix(before)
                          << "and " << logPrefix(after);
  }
}

// What a child that raises SIGSEGV writes to standard error, a pipe whose
// device and inode stand in JOURNAL_STREAM's place when journal is set;
// *status is its wait status.
std::string stderrOfSegv(bool journal, int* status) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  struct stat st {};
  ::fstat(pipeFds[1], &st);
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (journal) detectJournal(id.c_str());
    installFatalSignalHandlers();
    ::raise(SIGSEGV);
    std::_Exit(0);
  }
  ::close(pipeFds[1]);
  const std::string err = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  ::waitpid(child, status, 0);
  return err;
}

// Without a log file the logger writes to standard error: one line there.
// With standard error the journal, the line opens with the priority of a
// line that fails the run.
TEST(FatalSignal, WithoutALogFileTheLineComesOnceWithItsPriorityUnderTheJournal) {
  if (!kInstalled) GTEST_SKIP() << "sanitizer builds keep their own reports";
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "plain standard error");
    int status = 0;
    const std::string err = stderrOfSegv(journal, &status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(err, journal ? "<3>Fatal signal SIGSEGV\n" : "Fatal signal SIGSEGV\n");
  }
}

}  // namespace
}  // namespace vardek
