#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "control/options.h"
#include "control/pid.h"

namespace vardek {
namespace {

// Length of the log prefix "2024/05/01 12:00:00 ".
constexpr size_t kLogPrefix = 20;

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A process id that has just ended: a child that exits at once, reaped.
pid_t endedPid() {
  pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// `sleep 30` run under the given argv[0], so that its /proc cmdline reads
// "<argv0>\0" "30\0". The constructor returns only after the exec: the pipe is
// close-on-exec, so its end of file marks that the command line is in place.
class LiveProcess {
 public:
  explicit LiveProcess(const char* argv0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::close(fds[0]);
    // The kernel closes the pipe early in the exec, before it has set up the
    // new command line: until then /proc shows an empty one.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(cmdline);
      if (in.get() != std::char_traits<char>::eof()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LiveProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  pid_t id() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What one Write did, run in a child process so that its direct ends can be
// seen as exit statuses.
struct WriteRun {
  int status = -1;   // exit status; 0 when Write returned
  pid_t child = -1;  // the id that Write had as its own
  std::string out;   // standard output
  std::string log;   // the log
};

class PidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vardek-pid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/vardek.pid";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  WriteRun runWrite(const std::string& pidFile, bool flag, mode_t mask = 022) {
    const std::string outPath = dir_ + "/stdout";
    const std::string logPath = dir_ + "/log";
    WriteRun run;
    run.child = ::fork();
    if (run.child == 0) {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || log < 0 || ::dup2(out, STDOUT_FILENO) < 0) std::_Exit(126);
      setLogFd(log);
      ::umask(mask);
      PID pid = newGuard();
      pid.PID = "stale text from before";
      pid.PIDFile = pidFile;
      // The refusal's code is the status the run would end with.
      const Error written = pid.Write(flag ? RefusalLine::ToLog : RefusalLine::ToStandardOutput);
      std::_Exit(written.ok() ? 0 : written.code());
    }
    int ws = 0;
    ::waitpid(run.child, &ws, 0);
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    run.out = readText(outPath).value_or("<no stdout file>");
    run.log = readText(logPath).value_or("<no log file>");
    return run;
  }

  // Runs fn with standard output going to a file, and returns what it wrote.
  std::string captureStdout(const std::function<void()>& fn) {
    const std::string path = dir_ + "/captured";
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return readText(path).value_or("");
  }

  std::string dir_;
  std::string file_;
  // The program whose command line counts as a run's, as the run driver
  // sets it in the guard.
  std::string exe_ = "vardek";
  PID newGuard() const {
    PID g;
    g.Exe = exe_;
    return g;
  }
};

TEST_F(PidTest, NoFileIsCreatedWithOwnIdOnly) {
  WriteRun run = runWrite(file_, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(readText(file_), std::to_string(run.child));
}

// Contents that name no live process: ended ids, ids that can never be live,
// and texts that are not a process id at all. Each is reported on standard
// output and then replaced by exactly the own id.
TEST_F(PidTest, StaleOrInvalidFileIsOverwritten) {
  const std::string ended = std::to_string(endedPid());
  struct Case {
    std::string content;
    std::string outPrefix;
  };
  const std::string gone = "cmdline error:  open /proc/";
  const std::string invalid = "cmdline error:  invalid process id \"";
  const std::vector<Case> cases = {
      {ended, gone + ended + "/cmdline: "},
      {ended + "\n\n", gone + ended + "/cmdline: "},
      {"123456789", gone + "123456789/cmdline: "},  // above any pid_max
      {"", ""},                                     // an empty file names nothing and says nothing
      {"\n", ""},
      {"abc", invalid},
      {"../1", invalid},
      {" 12", invalid},
      {"12\r", invalid},
      {"12\r\n", invalid},
      {"-5", invalid},
      {"+5", invalid},
      {"0", invalid},
      {"01", invalid},
      {"1\n2", invalid},
      {"2147483648", invalid},  // beyond pid_t
      {"self", invalid},        // /proc/self would be the reader itself
      {"thread-self", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content \"" << c.content << "\"");
    writeText(file_, c.content);
    WriteRun run = runWrite(file_, true);
    EXPECT_EQ(run.status, 0);
    if (c.outPrefix.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.out.rfind(c.outPrefix, 0), 0u) << run.out;
      EXPECT_EQ(run.out.back(), '\n');
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only: " << run.out;
    }
    EXPECT_EQ(run.log, "");
    EXPECT_EQ(readText(file_), std::to_string(run.child));
  }
}

TEST_F(PidTest, CheckDropsOnlyTrailingLineFeeds) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string pidText;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"123456789", "123456789"},
      {"123456789\n", "123456789"},
      {"123456789\n\n\n", "123456789"},
      {"123456789\r\n", "123456789\r"},
      {"123456789 \n", "123456789 "},
      {"\n123456789", "\n123456789"},
      {"1234\n56789\n", "1234\n56789"},
      {"\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content \"" << c.content.value_or("<none>") << "\"");
    std::filesystem::remove(file_);
    if (c.content) writeText(file_, *c.content);
    PID guard = newGuard();
    guard.PID = "left over";
    guard.PIDFile = file_;
    bool running = true;
    std::string out = captureStdout([&] { running = guard.check(); });
    EXPECT_FALSE(running);
    EXPECT_EQ(guard.PID, c.pidText);
    if (!c.content) {
      EXPECT_EQ(out, "") << "a missing file gives no message";
    }
  }
}

// A live process holding the id blocks the start with status 250 and leaves
// the file as it was; one whose command line lacks Exe also gets the
// A live process named by a file that nobody has locked does not block the
// start: the lock decides, not the id. When its command line does not name
// the program, the "used by" line says what runs under the id, with the
// command line's bytes escaped (its NUL separators as \x00); the file then
// holds the own id.
TEST_F(PidTest, LiveProcessWithoutTheLockIsStale) {
  const std::string nul(1, '\0');
  struct Case {
    const char* argv0;
    std::string exe;
    std::optional<std::string> usedBy;  // the command line shown, if the line is expected
  };
  const std::vector<Case> cases = {
      {"/opt/vardek/vardek", "vardek", std::nullopt},
      {"sleep", "vardek", "sleep\\x0030"},
      {"", "vardek", "30"},                           // NULs at both ends are dropped
      {"sleep", "30", std::nullopt},                  // Exe may match an argument
      {"sleep", "sleep" + nul + "30", std::nullopt},  // or span the separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.argv0 << " Exe " << c.exe);
    LiveProcess live(c.argv0);
    ASSERT_GT(live.id(), 0);
    const std::string id = std::to_string(live.id());
    exe_ = c.exe;
    writeText(file_, id + "\n");
    WriteRun run = runWrite(file_, true);
    EXPECT_EQ(run.status, 0);
    std::string out;
    if (c.usedBy) out = "PID {" + id + " " + file_ + "} used by " + *c.usedBy + "\n";
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.log, "");
    EXPECT_EQ(readText(file_), std::to_string(run.child));
  }
}

// A file whose lock another process holds blocks the start with 250 and the
// "Running: " line naming the id in the file (trailing line feeds dropped),
// and stays as it was.
TEST_F(PidTest, LockedFileBlocksTheStart) {
  struct Case {
    std::string content;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"4242", true},
      {"4242\n", true},
      {"4242", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content \"" << c.content << "\" flag " << c.flag);
    writeText(file_, c.content);
    int held = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    WriteRun run = runWrite(file_, c.flag);
    ::close(held);
    EXPECT_EQ(run.status, 250);
    const std::string running = "Running:  4242\n";
    if (c.flag) {
      EXPECT_EQ(run.out, "");
      ASSERT_GT(run.log.size(), kLogPrefix);
      EXPECT_EQ(run.log.substr(kLogPrefix), running);
    } else {
      EXPECT_EQ(run.out, running);
      EXPECT_EQ(run.log, "");
    }
    EXPECT_EQ(readText(file_), c.content);
  }
}

TEST_F(PidTest, UnopenableFileEndsWith251) {
  struct Case {
    std::string path;
    bool flag;
  };
  const std::string dirAsFile = dir_ + "/isdir";
  std::filesystem::create_directory(dirAsFile);
  const std::vector<Case> cases = {
      {dir_ + "/run/vardek.pid", true},  // missing run directory
      {dir_ + "/run/vardek.pid", false},
      {dirAsFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " flag " << c.flag);
    WriteRun run = runWrite(c.path, c.flag);
    EXPECT_EQ(run.status, 251);
    const std::string prefix = "PID file error:  open " + c.path + ": ";
    std::string line = c.flag ? run.log : run.out;
    if (c.flag) {
      EXPECT_EQ(run.out, "") << "check says nothing about a missing file";
      ASSERT_GT(line.size(), kLogPrefix);
      line = line.substr(kLogPrefix);
    } else {
      EXPECT_EQ(run.log, "");
    }
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_GT(line.size(), prefix.size() + 1) << "the error text follows";
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST_F(PidTest, CreatedFileModeFollowsUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  };
  for (const Case& c : {Case{0, 0666}, Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask);
    std::filesystem::remove(file_);
    WriteRun run = runWrite(file_, true, c.mask);
    ASSERT_EQ(run.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(PidTest, RemoveDeletesTheFile) {
  writeText(file_, "4194305");
  PID guard = newGuard();
  guard.PIDFile = file_;
  std::string out = captureStdout([&] {
    EXPECT_TRUE(guard.Write(RefusalLine::ToStandardOutput).ok());
    guard.Remove();
  });
  EXPECT_EQ(out.rfind("cmdline error:  ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "nothing after the check's line: " << out;
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// The end of a run deletes only the file its Write wrote, still holding the
// own id: a file put in its place, or rewritten with another id, or one that
// Write never wrote, stays with the "RM file error: " line.
TEST_F(PidTest, RemoveLeavesAFileThatIsNoLongerOurs) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;  // after Write
    std::string left;                                // content afterwards
  };
  const std::vector<Case> cases = {
      {"replaced by another copy's file",
       [](const std::string& path) {
         writeText(path + ".new", "4711");
         std::filesystem::rename(path + ".new", path);
       },
       "4711"},
      {"rewritten in place with another id",
       [](const std::string& path) { writeText(path, "4711"); }, "4711"},
      {"replaced by a file holding the own id",
       [&own](const std::string& path) {
         writeText(path + ".new", own);
         std::filesystem::rename(path + ".new", path);
       },
       own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    PID guard = newGuard();
    guard.PIDFile = file_;
    std::string out = captureStdout([&] {
      EXPECT_TRUE(guard.Write(RefusalLine::ToStandardOutput).ok());
      c.change(file_);
      guard.Remove();
    });
    EXPECT_EQ(out, "RM file error:  remove " + file_ +
                       ": no longer the file this run wrote, left in place\n");
    EXPECT_EQ(readText(file_), c.left);
  }
  SCOPED_TRACE("never written");
  writeText(file_, own);
  PID guard = newGuard();
  guard.PIDFile = file_;
  std::string out = captureStdout([&] { guard.Remove(); });
  EXPECT_EQ(out.rfind("RM file error:  remove " + file_ + ": ", 0), 0u) << out;
  EXPECT_EQ(readText(file_), own);
}

// A file that holds the own id was left by an earlier process with the same
// id (a restarted container whose first process is vardek again): stale, with
// no message, whatever the own command line holds.
TEST_F(PidTest, OwnIdIsStale) {
  const std::string own = std::to_string(::getpid());
  for (const std::string& exe : {std::string("vardek"), std::string("test")}) {
    SCOPED_TRACE(exe);
    exe_ = exe;
    writeText(file_, own + "\n");
    PID guard = newGuard();
    guard.PIDFile = file_;
    bool running = true;
    std::string out = captureStdout([&] { running = guard.check(); });
    EXPECT_FALSE(running);
    EXPECT_EQ(guard.PID, own);
    EXPECT_EQ(out, "");
  }
}

TEST_F(PidTest, RemoveFailureIsPrinted) {
  const std::string plain = dir_ + "/plain";
  writeText(plain, "x");
  for (const std::string& path : {file_, plain + "/vardek.pid"}) {
    SCOPED_TRACE(path);
    PID guard = newGuard();
    guard.PIDFile = path;
    std::string out = captureStdout([&] { guard.Remove(); });
    const std::string prefix = "RM file error:  remove " + path + ": ";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    EXPECT_GT(out.size(), prefix.size() + 1);
    EXPECT_EQ(out.back(), '\n');
  }
  EXPECT_TRUE(std::filesystem::exists(plain));
}

TEST(IsProcessId, AcceptsOnlyTheStoredForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c :
       {Case{"1", true}, Case{"4711", true}, Case{"2147483647", true}, Case{"2147483648", false},
        Case{"99999999999999999999999", false}, Case{"", false}, Case{"0", false},
        Case{"007", false}, Case{"-1", false}, Case{"12a", false}, Case{"1 ", false}}) {
    EXPECT_EQ(isProcessId(c.text), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace vardek
