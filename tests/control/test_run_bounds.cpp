// Whole runs against servers that misbehave in ways no real one can be made
// to: an InfluxDB that never answers while the run timer is still live, a
// MongoDB proxy that answers an insert without storing anything, and one
// that trickles its answers to inserts byte by byte. Each run must end
// within its bound, store nothing it does not confirm, lose no entry, and
// name every user it leaves out of llindex with entries.
#include <algorithm>
#include <map>
#include <set>

#include "support/capture.h"
#include "support/e2e.h"
#include "support/hostile.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::Home;
using test::Result;
using test::TrickleProxy;
using test::with;

// The counts of the Stop line of a run's standard output.
bool stopLine(const std::string& out, test::StopCounts* stop) {
  for (const std::string& line : test::splitLines(out)) {
    if (test::parseStop(line, stop)) return true;
  }
  return false;
}

class BoundsRun : public test::RunTest {
 protected:
  // storeArgs with -m pointing at address instead of the server.
  std::vector<std::string> throughProxy(const std::string& address) const {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-m") args[i + 1] = "mongodb://" + address;
    }
    return args;
  }
};

// The run is over before its timeout of 1 s, and its InfluxDB report waits
// for an answer that never comes: the timer that fires meanwhile writes no
// stop line after the Stop line, on standard output or in the log.
TEST_F(BoundsRun, NoStopIsWrittenAfterTheStopLine) {
  test::CaptureServer influx(test::CaptureServer::Mode::NeverAnswer);
  Home home;
  Result r = test::run(home.command(
      with(storeArgs(), {"-T", "1s", "-i", "http://127.0.0.1:" + std::to_string(influx.port())})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t stopOut = r.out.find("Stop ");
  ASSERT_NE(stopOut, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("EXIT", stopOut), std::string::npos) << r.out;
  const std::string log = home.log();
  const size_t stopLog = log.find(" Stop ");
  ASSERT_NE(stopLog, std::string::npos) << log;
  EXPECT_EQ(log.find("Stop requested", stopLog), std::string::npos) << log;
  EXPECT_EQ(log.find("EXIT", stopLog), std::string::npos) << log;
  // The report did wait past the timer.
  EXPECT_EQ(test::countOf(log, "Influxdb write error: "), 1u) << log;
}

// -b 1 through a proxy that answers every insert {ok: 1, n: 0} itself: the
// server confirmed nothing, so nothing leaves Redis.
TEST_F(BoundsRun, AnInsertTheServerDoesNotConfirmStaysInRedis) {
  TrickleProxy proxy(mongoServer().port(), TrickleProxy::Mode::AnswerInsertsN0, 0ms);
  const int64_t now = test::nowSeconds();
  const std::vector<std::string> entries{test::entry("imap", now, "10.0.0.1"),
                                         test::entry("pop3", now, "10.0.0.2")};
  seed("alice", entries);
  Home home;
  Result r = test::run(home.command(with(throughProxy(proxy.address()), {"-b", "1"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_GE(proxy.inserts(), 2);
  test::StopCounts stop;
  ASSERT_TRUE(stopLine(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 2);
  EXPECT_EQ(stop.rem, 0);
  EXPECT_EQ(redis().lrangeAll("alice"), with({test::kHead}, entries));
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{"alice"});
  EXPECT_EQ(test::countOf(home.log(), "Insert error: mongodb: the server confirmed 0 of 1"), 2u)
      << home.log();
}

// A MongoDB whose answers to inserts come one byte every 400 ms: each try
// of an insert outlasts the socket limit of its reply's body, and the stop
// of -T 2s is not honoured within the grace period of 15 s. The run gives
// up on the inserts still waiting: Redis being healthy, it deletes what the
// inserts answered so far acknowledged and puts the users in flight back
// into llindex, ends through its Stop line with MongoDB's status, and loses
// nothing. A user left out of llindex is named; on a loaded machine the user
// a producer had read for a consumer given up on may be one (at most one per
// worker), the users whose inserts waited never are.
TEST_F(BoundsRun, ATricklingMongoEndsTheRunWithinItsBound) {
  TrickleProxy proxy(mongoServer().port(), TrickleProxy::Mode::TrickleAfterInsert, 400ms);
  const int64_t now = test::nowSeconds();
  std::map<std::string, std::vector<std::string>> seeded;
  for (int u = 0; u < 6; ++u) {
    const std::string user = "user" + std::to_string(u);
    for (int e = 0; e < 5; ++e) {
      seeded[user].push_back(
          test::entry("imap", now, "10.2." + std::to_string(u) + "." + std::to_string(e)));
    }
    seed(user, seeded[user]);
  }
  Home home;
  test::Command cmd = home.command(with(throughProxy(proxy.address()), {"-c", "2", "-T", "2s"}));
  cmd.timeout = 120s;
  const auto start = std::chrono::steady_clock::now();
  Result r = test::run(cmd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 253) << r.out;
  EXPECT_GE(seconds, 15.0);
  EXPECT_LT(seconds, 2 + 15 + 10.0);
  const std::string log = home.log();
  EXPECT_NE(r.out.find("Stop "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Mongodb error: stop not honoured within 15s: MongoDB inserts waiting"),
            std::string::npos)
      << r.err;

  std::set<std::string> stored;
  for (const auto& [user, docs] : byUser(db(), "lastlogin_" + test::monthKey(now))) {
    for (const test::StoredLogin& d : docs) stored.insert(d.ip);
  }
  const std::vector<std::string> members = redis().members("llindex");
  const std::set<std::string> index(members.begin(), members.end());
  int leftOut = 0;
  for (const auto& [user, entries] : seeded) {
    const std::vector<std::string> list = redis().lrangeAll(user);
    for (const std::string& e : entries) {
      const bool listed = std::find(list.begin(), list.end(), e) != list.end();
      EXPECT_TRUE(listed || stored.count(e.substr(e.rfind(':') + 1)) == 1) << e << " lost";
    }
    if (list.size() > 1 && index.count(user) == 0) {
      EXPECT_NE(log.find("Not back in llindex: " + user + " - "), std::string::npos)
          << user << " left out of llindex unnamed";
      ++leftOut;
    }
  }
  EXPECT_LE(leftOut, 2) << log;
  EXPECT_EQ(test::countOf(log, "Not back in llindex: "), static_cast<size_t>(leftOut)) << log;
}

}  // namespace
}  // namespace vardek
