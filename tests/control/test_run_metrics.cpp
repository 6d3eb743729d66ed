// Whole runs of the binary with -metrics: the file after a good run holds the
// Stop line's figures and times inside the run's window; after a failed run
// its status, with the last success carried over; a copy refused because
// another runs leaves the file alone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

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
