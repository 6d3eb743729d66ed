// The Redis server goes away in the middle of a run with eight workers and
// comes back later with the data of the moment it went away.
//
// The first failure of a Redis connection fails the run's health: the stop
// request comes at once, every producer ends, and the users in flight are
// cut between entries; the entries stored so far are in MongoDB, but their
// removers' "lrem", "sadd" and "expire" are lost. Such a user is out of
// llindex, its list has no expiry and still holds its entries, stored or
// not. At most three users per worker index are in flight. The totals match:
// every entry handled was stored, none was counted as removed without its
// "lrem" reply, no insert failed. The run ends with the failed-run status
// and names the first Redis error.
// With the users left out added to llindex again, a run completes the work,
// and the only entries stored twice are those whose "lrem" was lost.
#include "pipeline/popped.h"
#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 8;
constexpr int kUsers = 300;
constexpr int kEntries = 10;

// Every audit here follows a run that was cut off: auditSettled.
using RedisOutage = f::FaultTest;

TEST_F(RedisOutage, InFlightUsersDrainAndTheNextRunCompletes) {
  const int stopAfter[] = {kWorkers, 100};
  for (int popped : stopAfter) {
    SCOPED_TRACE("Redis stopped after " + std::to_string(popped) + " users popped");
    test::RedisClient(redisServer().address()).cmd({"FLUSHALL"});
    mongo().drop(db());
    mongo().drop("lastlogin");
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());

    Home home;
    const std::vector<std::string> args = with(storeArgs(), {"-c", std::to_string(kWorkers)});
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    {
      test::RedisClient watch(redisServer().address());
      ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) <= kUsers - popped; }));
    }
    f::stopRedisKeepingData(redisServer());
    Result r = run.wait();
    redisServer().start();
    ASSERT_EQ(r.startError, "");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    // The run drained, but Redis failed under it: a failed run, said on
    // standard error and in the log with the first error.
    EXPECT_EQ(r.status, 254);
    EXPECT_TRUE(r.err.starts_with("Redis error: ")) << r.err;
    EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;
    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, " " + r.err), 1u) << log;
    // The first failure made one stop request; a producer that had not
    // seen it yet ended at its own failed "spop".
    EXPECT_EQ(test::countOf(log, "Stop requested: Redis failed\n"), 1u) << log;
    EXPECT_EQ(test::countOf(log, "Stop requested: "), 1u) << log;
    EXPECT_EQ(test::countOf(log, "EXIT  0\n"), 1u) << log;
    EXPECT_LE(test::countOf(log, "LLINDEX empty: "), static_cast<size_t>(kWorkers)) << log;
    EXPECT_EQ(test::countOf(log, "Insert error"), 0u);
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);
    EXPECT_LE(stop.rem, stop.login);
    EXPECT_FALSE(test::fileExists(home.pidFile()));

    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    // Every entry received was stored.
    EXPECT_EQ(a.stored, stop.login);
    f::expectOnlyInFlightUnfinished(a, w, kWorkers);
    EXPECT_GE(a.leftOut.size(), 1u);
    f::expectLeftOutNamed(a, log);
    // Besides the users handed on: the queue of users popped and not
    // started, and the batches of pops whose reply never came back.
    EXPECT_LE(stop.user, static_cast<int64_t>(a.popped.size()));
    EXPECT_LE(static_cast<int64_t>(a.popped.size()), stop.user + (kWorkers + 1) * kPopBatch);

    {
      test::RedisClient client(redisServer().address());
      for (const std::string& u : a.leftOut) client.cmd({"SADD", "llindex", u});
    }
    Home again;
    Result r2 = test::run(f::runCommand(again, args));
    EXPECT_EQ(r2.status, 0);
    test::StopCounts stop2;
    ASSERT_TRUE(f::lastStop(r2.out, &stop2)) << r2.out;
    EXPECT_EQ(stop2.errors, 0);
    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
    EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
  }
}

}  // namespace
}  // namespace vardek
