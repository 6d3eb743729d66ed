// Whole runs of the built binary around the PID file: a missing run
// directory, a copy that holds the lock, another live program named by a
// file nobody holds, stale files of every shape, copies started together, a
// file that is gone when the run ends, and the failed ends that remove the
// file as the normal end does.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/quote.h"
#include "support/capture.h"
#include "support/e2e.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

using test::Home;
using test::maskTimes;
using test::Result;
using test::with;

// A child that sleeps; ready once it runs the program given (after exec).
class Sleeper {
 public:
  explicit Sleeper(const std::string& program)
      : proc_(test::command(program, {"30"})), cmdline_(program + std::string(1, '\0') + "30") {
    bool ready = test::waitFor([this] {
      std::string c = test::readFile("/proc/" + std::to_string(proc_.pid()) + "/cmdline");
      return c == cmdline_ + std::string(1, '\0');
    });
    if (!ready) ADD_FAILURE() << "sleeper did not start: " << program;
  }
  std::string pid() const { return std::to_string(proc_.pid()); }
  // The command line without its final NUL, as the guard prints it.
  const std::string& cmdline() const { return cmdline_; }

 private:
  test::Background proc_;
  std::string cmdline_;
};

// Holds an exclusive lock on a file, as a running copy does.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "no lock on " << path;
  }
  ~LockHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  int fd_;
};

class PidRun : public test::RunTest {
 protected:
  // -m with an option key the client refuses: the run ends with status 253
  // right after the PID file was written; the red status to a Xymon whose
  // connect never completes holds it there while the file is read.
  std::vector<std::string> refusedMongoArgs(const test::HangingListener& xymon) const {
    return {"-r", redisServer().address(),
            "-m", mongoServer().uri() + "/?bogusKey=1",
            "-d", db(),
            "-H", "testhost",
            "-x", xymon.address()};
  }
};

TEST_F(PidRun, MissingRunDirectory) {
  Home home(/*logDir=*/true, /*runDir=*/false);
  Result r = test::run(home.command(storeArgs()));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 251);
  EXPECT_EQ(r.out, "");
  std::string log = maskTimes(home.log());
  EXPECT_TRUE(std::regex_match(log, std::regex("<T> PID file error:  \\S.*\n"))) << log;
  // The same line on standard error, without the log's time prefix.
  EXPECT_EQ("<T> " + r.err, log);
  EXPECT_NE(log.find(home.pidFile()), std::string::npos) << log;
  EXPECT_FALSE(test::fileExists(home.dir() + "/run"));
}

// A live process named by a file that nobody has locked does not block the
// start, whatever program it runs: the lock decides. When its command line
// does not name the program, the "used by" line comes first on standard
// output; the run then goes on to its end and removes the file.
TEST_F(PidRun, LiveProcessWithoutTheLockIsStale) {
  for (bool sameProgram : {true, false}) {
    SCOPED_TRACE(sameProgram ? "copy of the program" : "another program");
    Home home;
    // A copy of sleep whose path ends in the program's name stands for a
    // copy that was started by hand: the name matches anywhere in the
    // command line.
    std::string program = "/usr/bin/sleep";
    if (sameProgram) {
      std::filesystem::create_directory(home.dir() + "/other");
      program = home.dir() + "/other/vardek";
      std::filesystem::copy_file("/usr/bin/sleep", program);
    }
    Sleeper sleeper(program);
    test::writeFile(home.pidFile(), sleeper.pid() + "\n");

    Result r = test::run(home.command(storeArgs()));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out = test::splitLines(r.out);
    ASSERT_FALSE(out.empty());
    const std::string usedBy = "PID {" + sleeper.pid() + " " + home.pidFile() + "} used by " +
                               escaped(sleeper.cmdline()) + "\n";
    EXPECT_EQ(out[0], sameProgram ? home.startFields("testhost").line() : usedBy) << r.out;
    EXPECT_EQ(test::countOf(home.log(), "Running"), 0u);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
}

// A file whose lock another process holds blocks the start with status 250
// and the holder's id, and stays as it was.
TEST_F(PidRun, LockHolderBlocksTheStart) {
  for (const std::string ending : {"", "\n"}) {
    SCOPED_TRACE(::testing::PrintToString(ending));
    Home home;
    const std::string content = std::to_string(::getpid()) + ending;
    test::writeFile(home.pidFile(), content);
    LockHolder held(home.pidFile());
    Result r = test::run(home.command(storeArgs()));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.err, "Running:  " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(maskTimes(home.log()), "<T> Running:  " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(test::readFile(home.pidFile()), content);
  }
}

// Copies started at the same instant: the lock lets at most one of them
// run; every other one ends with 250.
TEST_F(PidRun, CopiesStartedTogetherRunOneAtATime) {
  constexpr int kTrials = 20;
  constexpr int kCopies = 3;
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  Home home;
  for (int t = 0; t < kTrials; ++t) {
    SCOPED_TRACE(t);
    std::vector<std::unique_ptr<test::Background>> runs;
    for (int c = 0; c < kCopies; ++c) {
      runs.push_back(std::make_unique<test::Background>(home.command(storeArgs())));
    }
    int ran = 0;
    for (auto& run : runs) {
      Result r = run->wait();
      ASSERT_EQ(r.startError, "");
      if (r.status == 0) {
        ++ran;
      } else {
        EXPECT_EQ(r.status, 250) << r.err;
      }
    }
    EXPECT_GE(ran, 1);
    // Copies that ran one after the other are fine; two at once are not.
    EXPECT_EQ(test::countOf(home.log(), "Start: ") - test::countOf(home.log(), "Stop "), 0u);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
  // Runs that overlapped would each have written a Start line before
  // either wrote its Stop line.
  const std::vector<std::string> lines = test::splitLines(maskTimes(home.log()));
  int open = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("<T> Start: ")) ++open;
    if (line.starts_with("<T> Stop ")) --open;
    ASSERT_LE(open, 1) << "two copies ran at once";
  }
}

// A file that names no live process is stale: it is overwritten with the
// run's own id. The refused MongoDB address ends the run right after that,
// and the red status to a hanging Xymon holds it while the file is read.
TEST_F(PidRun, StaleFileIsOverwritten) {
  struct Case {
    std::string content;
    bool cmdlineLine;  // the "cmdline error: " line must be printed
  };
  // 4194305 lies above the largest pid_max Linux allows.
  const Case cases[] = {
      {"4194305", true}, {"4194305\n", true}, {"", false},   {"abc", false},
      {"self", false},   {"../1", false},     {" 1", false}, {"1\r", false},
      {"0", false},      {"-1", false},       {"01", false}, {"99999999999999999999", false},
  };
  test::HangingListener xymon;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    Home home;
    test::writeFile(home.pidFile(), c.content);
    test::Background run(home.command(refusedMongoArgs(xymon)));
    ASSERT_TRUE(run.started());
    const std::string own = std::to_string(run.pid());
    EXPECT_TRUE(test::waitFor(
        [&] { return home.log().find("Mongodb connect Error") != std::string::npos; }));
    // The line goes to standard error right after the log: a loaded machine
    // may take a moment between the two.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(test::readFile(home.pidFile()), own);
    run.signal(SIGKILL);
    Result r = run.wait();
    ASSERT_EQ(r.startError, "");
    EXPECT_TRUE(r.err.starts_with("Mongodb connect Error:  ")) << r.err;
    test::StartFields fields = home.startFields("testhost");
    fields.Xymon = xymon.address();
    const std::string start = fields.line();
    std::string log = maskTimes(home.log());
    EXPECT_TRUE(log.starts_with("<T> " + start)) << log;
    EXPECT_EQ(log.find("Running"), std::string::npos) << log;
    // Standard output: the Start line, after at most one "cmdline error: "
    // line, which is required for a decimal id of no live process.
    std::vector<std::string> out = test::splitLines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), start);
    ASSERT_LE(out.size(), 2u) << r.out;
    if (out.size() == 2) {
      EXPECT_TRUE(std::regex_match(out[0], std::regex("cmdline error:  \\S.*\n"))) << out[0];
    }
    EXPECT_TRUE(out.size() == 2 || !c.cmdlineLine) << r.out;
  }
}

// A stale file does not stop a whole run: it proceeds to its normal end and
// the file is gone afterwards.
TEST_F(PidRun, StaleFileRunProceeds) {
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  Home home;
  test::writeFile(home.pidFile(), "4194305\n");
  Result r = test::run(home.command(storeArgs()));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out = test::splitLines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_TRUE(std::regex_match(out[0], std::regex("cmdline error:  \\S.*\n"))) << out[0];
  EXPECT_EQ(out[1], home.startFields("testhost").line());
  test::StopCounts stop;
  ASSERT_TRUE(test::parseStop(out[5], &stop)) << out[5];
  EXPECT_EQ(stop.user, 1);
  EXPECT_EQ(stop.login, 1);
  EXPECT_FALSE(test::fileExists(home.pidFile()));
  EXPECT_EQ(redis().lrangeAll("alice"), std::vector<std::string>{"head"});
}

// A PID file deleted during the run cannot be deleted at its end: the
// "RM file error: " line follows the Stop line and the status stays 0.
TEST_F(PidRun, FileGoneAtTheEnd) {
  const std::string t = std::to_string(test::nowSeconds());
  for (int u = 0; u < 100; ++u) {
    std::vector<std::string> entries;
    for (int e = 0; e < 20; ++e) entries.push_back("imap:" + t + ":10.0.0." + std::to_string(e));
    seed("user" + std::to_string(u), entries);
  }
  Home home;
  test::Background run(home.command(storeArgs()));
  ASSERT_TRUE(run.started());
  const std::string own = std::to_string(run.pid());
  ASSERT_TRUE(test::waitFor([&] { return test::readFile(home.pidFile()) == own; }));
  ASSERT_EQ(::unlink(home.pidFile().c_str()), 0) << "the run ended before the file was taken away";
  Result r = run.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = test::splitLines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  test::StopCounts stop;
  EXPECT_TRUE(test::parseStop(out[out.size() - 2], &stop)) << r.out;
  EXPECT_EQ(stop.user, 100);
  EXPECT_TRUE(std::regex_match(out.back(), std::regex("RM file error:  \\S.*\n"))) << out.back();
  EXPECT_NE(out.back().find(home.pidFile()), std::string::npos) << out.back();
  EXPECT_EQ(test::countOf(home.log(), "RM file error"), 0u);
}

// The failed ends and a standard output whose reader is gone end the run
// with the file removed, as the normal end does: only SIGKILL or a crash
// leaves it behind.
TEST_F(PidRun, EveryEndRemovesTheFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string shell;  // run through /bin/sh -c when not empty
    int status;
  };
  const std::string nowhere = "127.0.0.1:" + std::to_string(test::freePort());
  const Case cases[] = {
      // The reader of the pipe has ended before the Start line is written.
      {"closed standard output pipe", storeArgs(), "{ sleep 0.3; exec \"$0\" \"$@\"; } | true", 0},
      {"MongoDB refused", with(storeArgs(), {"-m", mongoServer().uri() + "/?bogusKey=1"}), "", 253},
      {"Redis unreachable", with(storeArgs(), {"-r", nowhere}), "", 254},
  };
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    test::Command cmd = home.command(c.args);
    if (!c.shell.empty()) {
      std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, home.exe()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      cmd.path = "/bin/sh";
      cmd.args = argv;
    }
    Result r = test::run(cmd);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(home.log().find("Start: "), std::string::npos) << home.log();
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
}

// MongoDB that cannot be reached ends the run with status 253 after the
// Start line, sends the failure line as a red Xymon status and removes the
// PID file.
TEST_F(PidRun, MongoUnreachable) {
  struct Case {
    std::string name;
    std::string uri;
    std::chrono::milliseconds atLeast, atMost;
  };
  const int port = test::freePort();
  const Case cases[] = {
      {"option the client refuses", mongoServer().uri() + "/?bogusKey=1",
       std::chrono::milliseconds(0), std::chrono::milliseconds(3000)},
      {"nothing listens", "mongodb://127.0.0.1:" + std::to_string(port),
       std::chrono::milliseconds(9500), std::chrono::milliseconds(16000)},
  };
  seed("alice", {"imap:1489579200:10.0.0.1"});
  // The log and PID files are created 0666 before the mask: an unusual mask
  // tells that apart from a fixed mode.
  const mode_t oldMask = ::umask(002);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto startedAt = std::chrono::steady_clock::now();
    test::CaptureServer xymon(test::CaptureServer::Mode::ReadToClose);
    test::Background run(home.command(
        {"-r", redisServer().address(), "-m", c.uri, "-H", "h", "-x", xymon.address()}));
    Result r = run.wait();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - startedAt);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 253);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    test::StartFields f = home.startFields("h");
    f.Xymon = xymon.address();
    EXPECT_EQ(r.out, f.line());
    std::vector<std::string> log = test::splitLines(maskTimes(home.log()));
    ASSERT_EQ(log.size(), 2u) << home.log();
    EXPECT_EQ(log[0], "<T> " + f.line());
    EXPECT_TRUE(std::regex_match(log[1], std::regex("<T> Mongodb connect Error:  \\S.*\n")))
        << log[1];
    // The same line on standard error, without the log's time prefix.
    EXPECT_EQ("<T> " + r.err, log[1]);
    const std::vector<std::string> statuses = xymon.waitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].starts_with("status h.vardek red ")) << statuses[0];
    EXPECT_TRUE(statuses[0].ends_with(" \n\rlogins: 0\n" + r.err.substr(0, r.err.size() - 1)))
        << statuses[0];
    EXPECT_FALSE(test::fileExists(home.pidFile()));
    struct stat st {};
    ASSERT_EQ(::stat(home.logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
  }
  ::umask(oldMask);
  // Nothing was taken from Redis.
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{"alice"});
  EXPECT_EQ(redis().lrangeAll("alice").size(), 2u);
}

}  // namespace
}  // namespace vardek
