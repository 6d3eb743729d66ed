// Whole runs through a sentinel address, audited entry by entry against the
// master the sentinels name: a run through them, a run with one sentinel of
// three down, a failover between two runs (the second ends 0 against the
// new master), and the master killed in the middle of a run (the run fails
// with the failed-run status and loses nothing; the next run, through the
// same sentinels, finds the new master and finishes the work).
#include <signal.h>

#include <chrono>

#include "support/faults.h"
#include "support/sentinel.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::SentinelGroup;
namespace f = test::faults;

constexpr int kWorkers = 8;

class SentinelRun : public f::FaultTest {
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

  f::Audit auditOn(const std::string& master, const f::Workload& w) {
    return f::audit(w, f::captureSettled(w, master, mongo(), {db(), "lastlogin"}));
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

}  // namespace
}  // namespace vardek
