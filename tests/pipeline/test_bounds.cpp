// The workers against Redis servers that answer oddly or slowly: each reply
// is held to the shape its command answers with, and to the I/O limit from
// its send; a run whose Redis trickles ends, and every user it leaves out of
// llindex with entries is named. The odd server is a scripted RESP fake, the
// slow one a proxy in front of a real redis-server; the documents go to a
// real FerretDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "pipeline/context.h"
#include "pipeline/login.h"
#include "pipeline/worker_run.h"
#include "support/capture.h"
#include "support/context.h"
#include "support/entries.h"
#include "support/hostile.h"
#include "support/servers.h"
#include "support/signals.h"

extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so\nrace:libbson-1.0.so\n";
}

namespace vardek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::entry;

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

constexpr const char* kDb = "bounds";

std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

class Bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mongo_ = new test::MongoServer();
    ASSERT_TRUE(MongoHandle::dial(mongo_->uri(), &handle_).ok());
  }
  static void TearDownTestSuite() {
    if (handle_) handle_->close();
    handle_.reset();
    delete mongo_;
  }
  void SetUp() override {
    now_ = static_cast<int64_t>(std::time(nullptr));
    settings_.month = monthKey(TimePoint(std::chrono::seconds(now_)));
  }
  void TearDown() override {
    if (ctx_) {
      ctx_->rdb->close();
      EXPECT_EQ(ctx_->wg.value(), 0);
    }
  }

  // One run of n indexes on pool, drained; what it wrote and how long it
  // took. Its context stays in ctx_ for the case's checks.
  test::Output run(std::shared_ptr<RedisPool> pool, int64_t n, double* seconds) {
    ctx_ = test::runContext(n, std::move(pool), handle_,
                            handle_->collection(kDb, collectionName(settings_.month)), settings_);
    const auto start = Clock::now();
    test::Output out = test::captureOutput([this] {
      WorkerRun workers(ctx_);
      workers.drainAndJoin();
    });
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }

  static inline test::MongoServer* mongo_ = nullptr;
  static inline std::shared_ptr<MongoHandle> handle_;
  RunSettings settings_;
  int64_t now_ = 0;
  std::shared_ptr<RunContext> ctx_;  // the last run's
};

// Every command the workers read, answered once with a reply of a kind it
// never answers with: a protocol error that fails the run (the failure line
// "Redis error: <text>"), never a value taken for another. The fake answers
// everything else as a server would: one user u1 with one entry, then an
// empty llindex. The window of 1 read whole makes the remover send its sadd.
TEST_F(Bounds, EachCommandTakesOnlyTheReplyKindsItAnswersWith) {
  const std::string e = entry("imap", now_, "10.0.0.1");
  struct Case {
    std::string command, reply;
    std::string failure;  // "" when the reply is taken
  };
  const Case cases[] = {
      {"pop", "+OK\r\n", "pop: unexpected simple string reply"},
      {"pop", "+QUEUED\r\n", "pop: unexpected simple string reply"},
      {"pop", ":1\r\n", "pop: unexpected integer reply"},
      {"pop", bulk("u1"), "pop: unexpected bulk string reply"},
      {"pop", "$-1\r\n", "pop: unexpected nil reply"},
      {"pop", "*1\r\n:1\r\n", "pop: unexpected integer in an array reply"},
      {"lrange", "+OK\r\n", "lrange: unexpected simple string reply"},
      {"lrange", "+QUEUED\r\n", "lrange: unexpected simple string reply"},
      {"lrange", ":2\r\n", "lrange: unexpected integer reply"},
      {"lrange", bulk(e), "lrange: unexpected bulk string reply"},
      {"lrange", "$-1\r\n", "lrange: unexpected nil reply"},
      {"lrange", "*1\r\n:1\r\n", "lrange: unexpected integer in an array reply"},
      {"lrange", "*1\r\n" + bulk(e), ""},
      {"lrem", "+OK\r\n", "lrem: unexpected simple string reply"},
      {"lrem", "+QUEUED\r\n", "lrem: unexpected simple string reply"},
      {"lrem", bulk("1"), "lrem: unexpected bulk string reply"},
      {"lrem", ":1\r\n", ""},
      {"sadd", "+QUEUED\r\n", "sadd: unexpected simple string reply"},
      {"sadd", "*0\r\n", "sadd: unexpected array reply"},
      {"sadd", ":0\r\n", ""},
      {"expire", "+OK\r\n", "expire: unexpected simple string reply"},
      {"expire", "$-1\r\n", "expire: unexpected nil reply"},
      {"expire", ":1\r\n", ""},
  };
  settings_.window = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " answered " + c.reply);
    test::RespFake fake;
    if (c.command != "pop") fake.script("pop", {"*1\r\n" + bulk("u1")});
    fake.script(c.command, {c.reply});
    if (c.command != "lrange") fake.script("lrange", {"*1\r\n" + bulk(e)});
    double seconds = 0;
    run(std::make_shared<RedisPool>(fake.address()), 1, &seconds);
    EXPECT_GE(fake.received(c.command), 1);
    if (c.failure.empty()) {
      EXPECT_TRUE(ctx_->health.ok()) << ctx_->health.failure();
    } else {
      EXPECT_EQ(ctx_->health.failedStore(), Health::Store::Redis);
      EXPECT_EQ(ctx_->health.failure(), c.failure);
    }
    // A user name taken from a status reply would have been read and stored.
    EXPECT_LE(fake.received("lrange"), 1);
  }
}

// A Redis whose every byte comes 4 ms after the last: short replies come in
// time, the window of a long list does not. The run fails on the first
// reply not complete within the limit and ends; every user it leaves out of
// llindex with entries in its list has a "Not back in llindex" line (or, at
// most as many, a "Pop reply lost" line stands for a name never learned),
// and every entry is stored or still listed.
TEST_F(Bounds, ATricklingRedisEndsTheRunAndNamesEveryUserLeftOut) {
  test::RedisServer server;
  test::RedisClient rc(server.address());
  std::map<std::string, std::vector<std::string>> seeded;
  for (int u = 0; u < 8; ++u) {
    const int entries = u == 0 ? 80 : 3;
    for (int e = 0; e < entries; ++e) {
      seeded["user" + std::to_string(u)].push_back(
          entry("imap", now_, "10.1." + std::to_string(u) + "." + std::to_string(e)));
    }
  }
  for (const auto& [user, list] : seeded) test::seed(rc, user, list);
  test::TrickleProxy proxy(server.port(), test::TrickleProxy::Mode::TrickleAll, 4ms);
  RedisPoolSettings limits;
  limits.connectTimeoutMs = 2000;
  limits.ioTimeoutMs = 1000;
  test::MongoClient mc(mongo_->uri());
  mc.drop(kDb);

  double seconds = 0;
  const test::Output out = run(std::make_shared<RedisPool>(proxy.address(), limits), 3, &seconds);
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(ctx_->health.failure(), "redis: i/o timeout: reply not complete within 1s");

  std::set<std::string> storedIps;
  for (const test::StoredLogin& l : mc.find(kDb, collectionName(settings_.month))) {
    storedIps.insert(l.ip);
  }
  const std::vector<std::string> index = rc.members("llindex");
  const std::set<std::string> inIndex(index.begin(), index.end());
  int unnamed = 0;
  for (const auto& [user, list] : seeded) {
    const std::vector<std::string> left = rc.list({"lrange", user, "0", "-1"});
    for (const std::string& e : list) {
      const bool listed = std::find(left.begin(), left.end(), e) != left.end();
      EXPECT_TRUE(listed || storedIps.count(e.substr(e.rfind(':') + 1)) == 1) << e << " lost";
    }
    if (left.size() > 1 && inIndex.count(user) == 0 &&
        out.log.find("Not back in llindex: " + user + " - ") == std::string::npos) {
      ++unnamed;
    }
  }
  EXPECT_LE(unnamed, static_cast<int>(test::countOf(out.log, "Pop reply lost: "))) << out.log;
}

}  // namespace
}  // namespace vardek
