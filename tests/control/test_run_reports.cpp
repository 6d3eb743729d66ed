// Whole runs of the binary with the end-of-run reports configured: the
// InfluxDB point reaches a real influxd and the Xymon status a capture
// listener, after the Stop line; a report that cannot be delivered prints its
// line and leaves the exit status as it would be without the report.
#include <regex>

#include "support/capture.h"
#include "support/e2e.h"
#include "support/influx_server.h"

namespace vardek {
namespace {

using test::CaptureServer;
using test::Home;
using test::Result;
using test::with;

class ReportRun : public test::RunTest {
 protected:
  // Two users, three well-formed entries and one malformed one.
  void seedUsers() {
    const std::string now = std::to_string(test::nowSeconds() - 60);
    seed("alice", {"imap:" + now + ":10.0.0.1", "pop3:" + now + ":10.0.0.2"});
    seed("bob", {"imap:" + now + ":10.0.0.3", "broken"});
  }

  // Everything standard output got after the Stop line.
  static std::string afterStop(const std::string& out) {
    const size_t stop = out.find("Stop ");
    if (stop == std::string::npos) return "<no Stop line>";
    const size_t end = out.find("\n\r", stop);
    return end == std::string::npos ? "<unterminated Stop line>" : out.substr(end + 2);
  }
};

TEST_F(ReportRun, PointAndStatusReachTheirServers) {
  test::InfluxServer influx;
  CaptureServer xymon(CaptureServer::Mode::ReadToClose);
  seedUsers();
  Home home;
  const int64_t before = test::nowSeconds();
  Result r = test::run(
      home.command(with(storeArgs(), {"-i", influx.url(), "-x", xymon.address(), "-c", "2"})));
  const int64_t after = test::nowSeconds();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Both reports are silent when they succeed.
  EXPECT_EQ(afterStop(r.out), "");

  // One point: the run's totals, tagged with -H and -d, stamped with the
  // run's start in whole seconds.
  const std::string answer = influx.query("SELECT * FROM tolvane");
  std::smatch m;
  const std::regex point(
      "\"columns\":\\[\"time\",\"domain\",\"dup\",\"err\",\"log\",\"rem\",\"server\",\"stop\","
      "\"user\"\\],\"values\":\\[\\[([0-9]+),\"" +
      db() + "\",0,0,4,4,\"testhost\",([0-9.e-]+),2\\]\\]");
  ASSERT_TRUE(std::regex_search(answer, m, point)) << answer;
  const int64_t stamp = std::stoll(m[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // The status: green with the login count, no line end after it.
  const std::vector<std::string> got = xymon.waitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex("status testhost\\.vardek green [0-9]{4}-[0-9]{2}-[0-9]{2} "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? \\+0900 JST \n\rlogins: 4")))
      << got[0];
}

TEST_F(ReportRun, UndeliverableReportsLeaveTheStatusAlone) {
  seedUsers();
  const std::string refused = "127.0.0.1:" + std::to_string(test::freePort());
  Home home;
  Result r =
      test::run(home.command(with(storeArgs(), {"-i", "ftp://stats.example.org", "-x", refused})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The InfluxDB error first, then the Xymon line, each once on standard
  // output; only the Xymon line goes into the log.
  const std::string tail = afterStop(r.out);
  EXPECT_TRUE(std::regex_match(
      tail, std::regex("Error: Unsupported protocol scheme: ftp, your address must start with "
                       "http:// or https://\nxymon connect error: [^\n]+\n")))
      << tail;
  const std::string log = home.log();
  EXPECT_EQ(test::countOf(log, "xymon connect error: "), 1u) << log;
  EXPECT_EQ(test::countOf(log, "Error: Unsupported"), 0u) << log;
  // The run itself was not affected.
  EXPECT_EQ(redis().lrangeAll("alice"), std::vector<std::string>{"head"});
}

TEST_F(ReportRun, DebugTextOfTheInfluxdbReportHasNoLineEnd) {
  Home home;
  Result r = test::run(home.command(
      with(storeArgs(), {"-D", "-c", "0", "-i", "ftp://stats.example.org", "-x", "127.0.0.1:1"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  const std::string tail = afterStop(r.out);
  EXPECT_EQ(tail.rfind("writing to influxdb server: ftp://stats.example.orgError: Unsupported "
                       "protocol scheme: ftp, your address must start with http:// or https://\n"
                       "Sending:  status testhost.vardek green ",
                       0),
            0u)
      << tail;
}

}  // namespace
}  // namespace vardek
