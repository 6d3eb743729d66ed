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
  Result r = test::run(home.command(with(storeArgs(), {"-i", "http://" + refused, "-x", refused})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Standard output has the Xymon line alone; the log has it and the
  // InfluxDB write error, once each.
  EXPECT_TRUE(std::regex_match(afterStop(r.out), std::regex("xymon connect error: [^\n]+\n")))
      << r.out;
  const std::string log = home.log();
  EXPECT_EQ(test::countOf(log, "xymon connect error: "), 1u) << log;
  EXPECT_EQ(test::countOf(log, "Influxdb write error: "), 1u) << log;
  // The run itself was not affected.
  EXPECT_EQ(redis().lrangeAll("alice"), std::vector<std::string>{"head"});
}

// A run in which Redis could not be used drains and reports as usual, but
// ends with status 254, names the first Redis error on standard error and in
// the log, and turns the Xymon status red with that error as its last line.
// An empty llindex is the normal end and stays green (the test above).
TEST_F(ReportRun, RedisFailureFailsTheRun) {
  test::RedisServer locked;
  test::RedisClient(locked.address()).cmd({"CONFIG", "SET", "requirepass", "s3cret"});
  struct Case {
    std::string name;
    std::string redis;  // -r
    std::string error;  // part of the first error's text
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(test::freePort()), "dial tcp 127.0.0.1:"},
      {"server asks for a password", locked.address(), "NOAUTH"},
      {"llindex of another type", redisServer().address(), "WRONGTYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"FLUSHALL"});
    redis().cmd({"SET", "llindex", "x"});
    test::InfluxServer influx;
    CaptureServer xymon(CaptureServer::Mode::ReadToClose);
    Home home;
    Result r =
        test::run(home.command({"-r", c.redis, "-m", mongoServer().uri(), "-d", db(), "-H",
                                "testhost", "-c", "2", "-i", influx.url(), "-x", xymon.address()}));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 254);
    // One line on standard error; the same line in the log, after the Stop
    // line; nothing more on standard output than in a normal run.
    ASSERT_TRUE(r.err.starts_with("Redis error: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    const std::string log = test::maskTimes(home.log());
    EXPECT_TRUE(log.ends_with("\n\r\n<T> " + r.err)) << log;
    EXPECT_EQ(afterStop(r.out), "");
    EXPECT_FALSE(test::fileExists(home.pidFile()));

    // The point is the run's totals, as in any run.
    const std::string answer = influx.query("SELECT err, log, \"user\" FROM tolvane");
    EXPECT_NE(answer.find("\"values\":[["), std::string::npos) << answer;
    EXPECT_NE(answer.find(",0,0,0]]"), std::string::npos) << answer;

    const std::vector<std::string> got = xymon.waitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("status testhost.vardek red ")) << got[0];
    EXPECT_TRUE(got[0].ends_with(" \n\rlogins: 0\n" + r.err.substr(0, r.err.size() - 1))) << got[0];
  }
  redis().cmd({"FLUSHALL"});
}

TEST_F(ReportRun, DebugTextOfTheInfluxdbReportHasNoLineEnd) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::freePort());
  Home home;
  Result r = test::run(
      home.command(with(storeArgs(), {"-D", "-c", "0", "-i", refused, "-x", "127.0.0.1:1"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  const std::string tail = afterStop(r.out);
  EXPECT_TRUE(std::regex_search(
      tail, std::regex("^writing to influxdb server: " + refused +
                       "Influxdb write error: [^\n]+\nSending:  status testhost\\.vardek green ")))
      << tail;
}

}  // namespace
}  // namespace vardek
