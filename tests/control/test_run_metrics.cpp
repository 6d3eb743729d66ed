// Whole runs of the binary with -metrics: the file after a good run holds the
// Stop line's figures and times inside the run's window; after a failed run
// its status, with the last success carried over; a copy refused because
// another runs leaves the file alone.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/capture.h"
#include "support/e2e.h"
#include "support/prometheus.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;

class MetricsRun : public test::RunTest {
 protected:
  std::string metricsPath(const Home& home) const { return home.dir() + "/vardek.prom"; }

  std::map<std::string, double> metrics(const Home& home) {
    std::map<std::string, double> got;
    std::string why;
    const std::string text = test::readFile(metricsPath(home));
    EXPECT_TRUE(test::parseMetrics(text, &got, &why)) << why << "\n" << text;
    return got;
  }

  static test::StopCounts stopOf(const Result& r) {
    test::StopCounts c;
    for (const std::string& line : test::splitLines(r.out)) {
      if (test::parseStop(line, &c)) return c;
    }
    ADD_FAILURE() << "no Stop line in " << r.out;
    return c;
  }
};

TEST_F(MetricsRun, GoodRunThenFailedRuns) {
  const std::string now = std::to_string(test::nowSeconds() - 60);
  seed("alice", {"imap:" + now + ":10.0.0.1", "pop3:" + now + ":10.0.0.2"});
  seed("bob", {"imap:" + now + ":10.0.0.3", "broken"});
  Home home;
  const std::vector<std::string> metricsArgs = {"-metrics", metricsPath(home)};
  const double before = static_cast<double>(test::nowSeconds());
  Result r = test::run(home.command(with(storeArgs(), metricsArgs)));
  const double after = static_cast<double>(test::nowSeconds() + 1);
  ASSERT_EQ(r.startError, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const test::StopCounts stop = stopOf(r);
  std::map<std::string, double> m = metrics(home);
  EXPECT_EQ(m["vardek_run_users"], stop.user);
  EXPECT_EQ(m["vardek_run_logins"], stop.login);
  EXPECT_EQ(m["vardek_run_errors"], stop.errors);
  EXPECT_EQ(m["vardek_run_removed"], stop.rem);
  EXPECT_EQ(m["vardek_run_duplicates"], stop.duplicate);
  EXPECT_EQ(m["vardek_run_duration_seconds"], std::stod(stop.time));
  EXPECT_EQ(m["vardek_run_stored"], 3);
  EXPECT_EQ(m["vardek_run_malformed"], 1);
  EXPECT_EQ(m["vardek_run_exit_status"], 0);
  EXPECT_EQ(m["vardek_backlog_users"], 0);
  const double end = m["vardek_run_end_timestamp_seconds"];
  EXPECT_GE(end, before);
  EXPECT_LE(end, after);
  EXPECT_EQ(m["vardek_last_success_timestamp_seconds"], end);
  EXPECT_EQ(std::filesystem::status(metricsPath(home)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // MongoDB refused: 253, nothing taken from llindex, the success carried.
  seed("carol", {"imap:" + now + ":10.0.0.4"});
  r = test::run(home.command(
      with(with(storeArgs(), {"-m", mongoServer().uri() + "/?bogusKey=1"}), metricsArgs)));
  ASSERT_EQ(r.status, 253) << r.out << r.err;
  m = metrics(home);
  EXPECT_EQ(m["vardek_run_exit_status"], 253);
  EXPECT_EQ(m["vardek_run_users"], 0);
  EXPECT_EQ(m["vardek_backlog_users"], 1);
  EXPECT_EQ(m["vardek_last_success_timestamp_seconds"], end);
  EXPECT_GE(m["vardek_run_end_timestamp_seconds"], end);

  // Redis unusable: 254, no backlog, the success still carried.
  r = test::run(home.command(with(with(storeArgs(), {"-r", "127.0.0.1:1"}), metricsArgs)));
  ASSERT_EQ(r.status, 254) << r.out << r.err;
  m = metrics(home);
  EXPECT_EQ(m["vardek_run_exit_status"], 254);
  EXPECT_EQ(m.count("vardek_backlog_users"), 0u);
  EXPECT_EQ(m["vardek_last_success_timestamp_seconds"], end);

  // No log folder: 252, the file written all the same.
  Home noLog(false, true);
  r = test::run(noLog.command(with(storeArgs(), {"-metrics", metricsPath(noLog)})));
  ASSERT_EQ(r.status, 252) << r.out << r.err;
  m = metrics(noLog);
  EXPECT_EQ(m["vardek_run_exit_status"], 252);
  EXPECT_EQ(m["vardek_last_success_timestamp_seconds"], 0);
}

// A copy that finds another one running must not make the blocked schedule
// look alive: the file stays as it was.
TEST_F(MetricsRun, RefusedCopyLeavesTheFile) {
  Home home;
  // The lock on the PID file is what marks a running copy; this process
  // holds it as that copy would.
  test::writeFile(home.pidFile(), std::to_string(::getpid()));
  const int held = ::open(home.pidFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  test::writeFile(metricsPath(home), "kept\n");
  Result r = test::run(home.command(with(storeArgs(), {"-metrics", metricsPath(home)})));
  ::close(held);
  EXPECT_EQ(r.status, 250) << r.out << r.err;
  EXPECT_EQ(test::readFile(metricsPath(home)), "kept\n");
}

// Every early end past the options leaves the same three traces of its
// status: its line on standard error, the red Xymon status ending with that
// line, and the metrics file with the status. The ends before the metrics
// step is set (a refused argument, a -c beyond the open-file limit) and a
// copy refused because another runs leave neither report nor file.
TEST_F(MetricsRun, EveryEarlyEndReportsItsStatusOnce) {
  // What the program home gets before the run: this test program holds the
  // PID file's lock as a running copy would, or the log folder is given to
  // another user (for root only).
  enum class Setup { None, HoldPid, ForeignLog };
  struct Case {
    std::string name;
    bool logDir = true, runDir = true;
    std::vector<std::string> args;  // after the store arguments and -x, -metrics
    std::string shell;              // run through /bin/sh -c when not empty
    Setup setup;
    int status;
    std::string errStart;  // how the line on standard error starts
    bool reported;         // a red status and the metrics file
  };
  const Case cases[] = {
      {"refused argument",
       true,
       true,
       {"-c", "-1"},
       "",
       Setup::None,
       2,
       "invalid value \"-1\"",
       false},
      {"-c beyond the open-file limit",
       true,
       true,
       {"-c", "50"},
       "ulimit -n 100 && exec \"$0\" \"$@\"",
       Setup::None,
       2,
       "-c 50 needs up to",
       false},
      {"no log folder", false, true, {}, "", Setup::None, 252, "Log file error:  open ", true},
      {"root in another user's folder",
       true,
       true,
       {},
       "",
       Setup::ForeignLog,
       252,
       "Log file error:  running as root in folders owned by nobody",
       true},
      {"no run folder", true, false, {}, "", Setup::None, 251, "PID file error:  open ", true},
      {"another copy running", true, true, {}, "", Setup::HoldPid, 250, "Running:  ", false},
      {"MongoDB refused",
       true,
       true,
       {"-m", mongoServer().uri() + "/?bogusKey=1"},
       "",
       Setup::None,
       253,
       "Mongodb connect Error:  ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup == Setup::ForeignLog && ::geteuid() != 0) continue;
    Home home(c.logDir, c.runDir);
    test::CaptureServer xymon(test::CaptureServer::Mode::ReadToClose);
    if (c.setup == Setup::ForeignLog) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(::chown((home.dir() + "/log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    int held = -1;
    if (c.setup == Setup::HoldPid) {
      test::writeFile(home.pidFile(), std::to_string(::getpid()));
      held = ::open(home.pidFile().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const std::vector<std::string> args =
        with(with(storeArgs(), {"-x", xymon.address(), "-metrics", metricsPath(home)}), c.args);
    test::Command cmd = home.command(args);
    if (!c.shell.empty()) {
      cmd.path = "/bin/sh";
      cmd.args = with({"/bin/sh", "-c", c.shell, home.exe()}, args);
    }
    Result r = test::run(cmd);
    if (held >= 0) ::close(held);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;
    const std::vector<std::string> statuses =
        xymon.waitFor(1, std::chrono::milliseconds(c.reported ? 5000 : 300));
    if (!c.reported) {
      EXPECT_EQ(statuses.size(), 0u);
      EXPECT_FALSE(test::fileExists(metricsPath(home)));
      continue;
    }
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].starts_with("status testhost.vardek red ")) << statuses[0];
    EXPECT_TRUE(statuses[0].ends_with("\n" + r.err.substr(0, r.err.size() - 1))) << statuses[0];
    EXPECT_EQ(metrics(home)["vardek_run_exit_status"], c.status);
  }
}

// A file that cannot be written is one log line; the status stays.
TEST_F(MetricsRun, UnwritableFileIsALogLine) {
  Home home;
  Result r =
      test::run(home.command(with(storeArgs(), {"-metrics", home.dir() + "/missing/vardek.prom"})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(home.log().find("Metrics file error: create " + home.dir() + "/missing/.vardek.prom."),
            std::string::npos)
      << home.log();
}

}  // namespace
}  // namespace vardek
