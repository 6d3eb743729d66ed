// Whole runs through a sentinel address, audited entry by entry against the
// master the sentinels name: a run through them, a run with one sentinel of
// three down, a failover between two runs (the second ends 0 against the
// new master), and the master killed in the middle of a run (the run fails
// with the failed-run status and loses nothing; the next run, through the
// same sentinels, finds the new master and finishes the work), and a
// planned failover in the middle of a run (the run fails with the failover
// and names every user it left out of llindex). And a
// master demoted under a run: its READONLY answer to the remover's commands
// fails the run like a lost connection, never as one user's error.
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/delay_proxy.h"
#include "support/faults.h"
#include "support/sentinel.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::Home;
using test::Result;
using test::SentinelGroup;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 8;

// The audit of the stores with the Redis data on another server than the
// program's own.
class OtherRedis : public f::FaultTest {
 protected:
  f::Audit auditOn(const std::string& redisAddress, const f::Workload& w) {
    return f::audit(w, f::captureSettled(w, redisAddress, mongo(), {db(), "lastlogin"}));
  }
  // The same at once, for stores that no run writes to any more.
  f::Audit auditEndedOn(const std::string& redisAddress, const f::Workload& w) {
    return f::audit(w, f::capture(w, redisAddress, mongo(), {db(), "lastlogin"}));
  }
};

class SentinelRun : public OtherRedis {
 protected:
  static void SetUpTestSuite() {
    f::FaultTest::SetUpTestSuite();
    group_ = new SentinelGroup();
  }
  static void TearDownTestSuite() {
    delete group_;
    group_ = nullptr;
    f::FaultTest::TearDownTestSuite();
  }
  void SetUp() override {
    f::FaultTest::SetUp();
    test::RedisClient(group().master()).cmd({"FLUSHALL"});
  }

  // The group the tests share; a test that fails its master over makes a
  // group of its own.
  static SentinelGroup& group() { return *group_; }

  std::vector<std::string> args(const std::string& address, int workers = kWorkers) const {
    return {"-r", address,    "-m", mongoServer().uri(),    "-d", db(),
            "-H", "testhost", "-c", std::to_string(workers)};
  }

  // A run that ends 0 with every entry of w stored once; audit, when given,
  // is the workload of every entry in the stores (w's among them).
  void expectCompleteRun(const std::string& address, const std::string& master,
                         const f::Workload& w, const f::Workload* audit = nullptr) {
    Home home;
    const Result r = test::run(f::runCommand(home, args(address)));
    EXPECT_EQ(r.status, 0) << r.err << home.log();
    EXPECT_EQ(r.err, "");
    const f::Workload& all = audit != nullptr ? *audit : w;
    const f::Audit a = auditOn(master, all);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(a.stored, all.wellFormed());
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_EQ(a.finished.size(), all.users().size());
  }

 private:
  static SentinelGroup* group_;
};

SentinelGroup* SentinelRun::group_ = nullptr;

TEST_F(SentinelRun, RunThroughTheSentinelsStoresEveryEntryOnce) {
  f::Workload w;
  w.addMany("user", 200, 5, test::nowSeconds() - 60);
  w.seed(group().master());
  expectCompleteRun(group().address(), group().master(), w);
}

// The first sentinel cannot be reached: every dial goes on to the next.
TEST_F(SentinelRun, OneSentinelOfThreeDown) {
  f::Workload w;
  w.addMany("user", 100, 3, test::nowSeconds() - 60);
  w.seed(group().master());
  group().stopSentinel(0);
  expectCompleteRun(group().address(), group().master(), w);
  group().startSentinel(0);
}

TEST_F(SentinelRun, FailoverBetweenRunsIsFoundByTheNextRun) {
  SentinelGroup own;
  const std::string old = own.master();
  const int64_t at = test::nowSeconds() - 60;
  f::Workload first;
  first.addMany("first", 100, 3, at);
  first.seed(old);
  expectCompleteRun(own.address(), old, first);

  f::Workload second;
  second.addMany("second", 100, 3, at);
  second.seed(old);
  f::Workload both;
  both.addMany("first", 100, 3, at);
  both.addMany("second", 100, 3, at);
  // The replicas hold what the old master holds before it steps down.
  for (const std::string& replica : own.replicas()) {
    test::RedisClient r(replica);
    ASSERT_TRUE(test::waitFor([&] { return f::scard(r) == 100; }));
  }
  const std::string promoted = own.failover();
  expectCompleteRun(own.address(), promoted, second, &both);
}

// The master dies with users in flight: the run's health fails as with any
// lost connection (254, within seconds), nothing is lost on the master the
// sentinels promote, and the next run through them finishes the work.
TEST_F(SentinelRun, MasterKilledMidRunFailsTheRunAndTheNextRunFinds) {
  constexpr int kUsers = 300;
  SentinelGroup own;
  const std::string old = own.master();
  f::Workload w;
  w.addMany("user", kUsers, 10, test::nowSeconds() - 60);
  w.seed(old);
  for (const std::string& replica : own.replicas()) {
    test::RedisClient r(replica);
    ASSERT_TRUE(test::waitFor([&] { return f::scard(r) == kUsers; }));
  }

  Home home;
  test::Background run(f::runCommand(home, args(own.address())));
  ASSERT_TRUE(run.started());
  {
    test::RedisClient watch(old);
    ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) <= kUsers - 2 * kWorkers; }));
  }
  ::kill(own.server(old).pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const Result r = run.wait();
  const auto took = std::chrono::steady_clock::now() - killed;
  own.server(old).stop();
  EXPECT_EQ(r.status, 254) << r.err;
  EXPECT_TRUE(r.err.starts_with("Redis error: ")) << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0);

  const std::string promoted = own.awaitNewMaster(old);
  const f::Audit cut = auditOn(promoted, w);
  EXPECT_EQ(cut.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(cut.duplicates), 0);
  {
    test::RedisClient client(promoted);
    for (const std::string& u : cut.leftOut) client.cmd({"SADD", "llindex", u});
  }
  Home again;
  const Result r2 = test::run(f::runCommand(again, args(own.address())));
  EXPECT_EQ(r2.status, 0) << r2.err;
  const f::Audit done = auditOn(promoted, w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
  // Entries stored before the kill whose deletion did not reach the new
  // master are stored again, and only those.
  EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(cut.storedAndListed));
}

// SENTINEL FAILOVER while a run goes, with Redis's defaults (no
// min-replicas-to-write): the old master takes writes for seconds after its
// replica was promoted, and loses them when it follows the new one. The
// run fails with the failover (254), names every user it may have left out
// of llindex with entries, and once those are put back a second run
// finishes the work: nothing lost, and under -once nothing stored twice;
// without it at most the pages in flight (a page per worker and the next).
TEST_F(SentinelRun, FailoverMidRunFailsTheRunAndNamesWhomItLeftOut) {
  constexpr int kUsers = 64;
  constexpr int kEntries = 2000;
  constexpr int kRunWorkers = 4;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int64_t doubled;  // at most
  };
  const Case cases[] = {
      {"-once", {"-once"}, 0},
      {"at least once", {}, 2 * 1000 * kRunWorkers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mongo().drop(db());
    SentinelGroup own;
    const std::string old = own.master();
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(old);
    for (const std::string& replica : own.replicas()) {
      test::RedisClient r(replica);
      ASSERT_TRUE(test::waitFor([&] { return f::scard(r) == kUsers; }));
    }
    const std::vector<std::string> runArgs =
        with(args(own.address(), kRunWorkers), with(c.flags, {"-b", "100"}));

    Home home;
    test::Background run(f::runCommand(home, runArgs));
    ASSERT_TRUE(run.started());
    {
      // A share of the users taken, so that passes are under way.
      test::RedisClient watch(old);
      ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) <= kUsers - 8; }, 60s));
    }
    const auto asked = std::chrono::steady_clock::now();
    const std::string promoted = own.failover();
    const Result r = run.wait();
    // The wait for the replicas (5 s) runs out, the sentinels are asked,
    // and the workers drain: seconds, well within the I/O limit.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(r.err, "Redis error: failover: master " + old + " replaced by " + promoted + "\n");
    const std::string log = home.log();
    // The run has ended, and the sentinels write to no data server.
    const f::Audit cut = auditEndedOn(promoted, w);
    EXPECT_EQ(cut.faults, std::vector<std::string>{});
    f::expectLeftOutNamed(cut, log);

    {
      test::RedisClient client(promoted);
      for (const std::string& u : cut.leftOut) client.cmd({"SADD", "llindex", u});
    }
    Home again;
    const Result r2 = test::run(f::runCommand(again, runArgs));
    EXPECT_EQ(r2.status, 0) << r2.err;
    const f::Audit done = auditEndedOn(promoted, w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.leftOut, std::set<std::string>{});
    EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
    EXPECT_LE(f::total(done.duplicates), c.doubled);
  }
}

// A sentinel that names a replica as the master: ROLE fails every dial, so
// the run takes no user, from the replica or anywhere else.
TEST_F(SentinelRun, ASentinelNamingAReplicaFailsTheRunBeforeAnyUser) {
  test::SentinelSetup setup;
  setup.replicas = 1;
  setup.sentinels = 1;
  setup.watchReplica = true;
  SentinelGroup wrong(setup);
  const std::string replica = wrong.master();
  const std::string master = wrong.replicas().at(0);
  f::Workload w;
  w.addMany("user", 20, 3, test::nowSeconds() - 60);
  w.seed(master);
  {
    test::RedisClient r(replica);
    ASSERT_TRUE(test::waitFor([&] { return f::scard(r) == 20; }));
  }
  Home home;
  const Result r = test::run(f::runCommand(home, args(wrong.address())));
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err, "Redis error: redis sentinel: " + replica +
                       ", named the master of vardek-master by 127.0.0.1:" +
                       std::to_string(wrong.sentinelPort(0)) + ", answers ROLE slave\n");
  const f::Audit a = auditOn(master, w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.popped, std::set<std::string>{});
  EXPECT_EQ(a.stored, 0);
}

// A master made a replica while a user's first page is being stored (the
// MongoDB traffic held meanwhile): the remover's "lrem"s of that page are
// the first writes it refuses. A user of two pages keeps its producer
// waiting for them, so no other write comes first. With leases the release
// script behind them is refused too.
using DemotedMaster = OtherRedis;

TEST_F(DemotedMaster, ReadOnlyRepliesFailTheRun) {
  struct Case {
    std::string name;
    std::vector<std::string> lease;
    std::chrono::milliseconds held;  // the MongoDB traffic, after the switch
    std::string error;               // the run's first, or its start
  };
  const std::string readOnly = "READONLY You can't write against a read only replica.";
  const Case cases[] = {
      {"no lease", {}, 0ms, "lrem: " + readOnly},
      {"with leases", {"-lease", "10s"}, 0ms, "lrem: " + readOnly},
      // The renewal, every third of the lifetime, is the first write.
      {"lease renewed", {"-lease", "10s"}, 4000ms, readOnly + " script: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& lease = c.lease;
    mongo().drop(db());
    // A replica's first sync starts at once, not after the 5 s a master
    // waits for more replicas by default.
    test::RedisServer demoted({"--repl-diskless-sync-delay", "0"});
    test::RedisServer promoted({"--replicaof", "127.0.0.1", std::to_string(demoted.port())});
    f::Workload w;
    w.addMany("user", 1, 1500, test::nowSeconds() - 60);
    w.seed(demoted.address());
    test::RedisClient next(promoted.address());
    ASSERT_TRUE(test::waitFor([&] { return next.cmd({"LLEN", "user0"}) == "1501"; }));

    test::DelayProxy mongoProxy(mongoServer().port(), 0us);
    Home home;
    const std::vector<std::string> args =
        with(lease, {"-r", demoted.address(), "-m", "mongodb://" + mongoProxy.address(), "-d", db(),
                     "-H", "testhost", "-c", "1", "-b", "100"});
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    {
      test::RedisClient watch(demoted.address());
      ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) == 0; }, 30s));
    }
    mongoProxy.hold();
    ASSERT_TRUE(test::waitFor([&] { return f::scard(next) == 0; }));
    EXPECT_EQ(next.cmd({"REPLICAOF", "NO", "ONE"}), "OK");
    EXPECT_EQ(test::RedisClient(demoted.address())
                  .cmd({"REPLICAOF", "127.0.0.1", std::to_string(promoted.port())}),
              "OK");
    std::this_thread::sleep_for(c.held);
    mongoProxy.resume();
    const Result r = run.wait();

    EXPECT_EQ(r.status, 254);
    // With a lease, whichever write meets the replica first fails the run:
    // the lrem, or the renewal (every third of the lifetime) when the hold
    // outlasts it on a loaded machine; without one it is the lrem.
    const bool leasedReadOnly = !lease.empty() && r.err.starts_with("Redis error: ") &&
                                r.err.find(readOnly) != std::string::npos;
    EXPECT_TRUE(r.err.starts_with("Redis error: " + c.error) || leasedReadOnly) << r.err;
    EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;
    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, "LREM: "), 0u) << log;
    EXPECT_EQ(test::countOf(log, "Stop requested: Redis failed\n"), 1u) << log;
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.rem, 0);
    const f::Audit a = auditOn(promoted.address(), w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(a.listed, 1500);
    EXPECT_EQ(a.storedAndListed.size(), static_cast<size_t>(stop.login));
    f::expectLeftOutNamed(a, log);
  }
}

}  // namespace
}  // namespace vardek
