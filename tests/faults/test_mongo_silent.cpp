// Runs whose path to MongoDB goes silent in the middle of the run, with
// users in flight at -c 4 -b 1 and the run timeout coming after the
// silence: every consumer waits on an insert that never returns, so the
// stop is not honoured, and its grace period gives the inserts up. Redis is
// healthy all along: before its sockets are shut, every pass whose insert is
// stuck deletes the entries whose inserts were acknowledged and goes back
// into llindex, and so does the user waiting at each consumer's hand-off, its
// lease released with -lease. No user is left out of llindex and none is
// named; a later run completes the work, and only the insert each worker
// had on its way (which the server may have stored without its answer) is
// stored twice.
//
// The runs use the test build of the program (kTestLimitsBinary), whose
// grace period and Redis limits are seconds.
#include <cstdio>

#include "support/faults.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 4;
constexpr int kUsers = 100;
constexpr int kEntries = 30;
constexpr double kTimeout = 5;  // -T, after the silence

using SilentMongo = f::FaultTest;

TEST_F(SilentMongo, GracePutsEveryStuckPassBackWhileRedisIsHealthy) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"no lease", {}}, {"with leases", {"-lease", "30s"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());
    f::createCollections(mongoServer().uri(),
                         {{db(), "lastlogin_" + test::monthKey(test::nowSeconds() - 60)}});

    auto proxy = std::make_unique<test::SilentProxy>(mongoServer().port());
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-m") args[i + 1] = "mongodb://" + proxy->address();
    }
    args = with(args, {"-c", std::to_string(kWorkers), "-b", "1", "-T", "5s"});
    Home home(true, true, test::kTestLimitsBinary);
    const auto start = Clock::now();
    test::Background run(f::runCommand(home, with(args, c.args)));
    ASSERT_TRUE(run.started());
    {
      test::RedisClient watch(redisServer().address());
      ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) <= kUsers - 6 * kWorkers; }));
    }
    proxy->goSilent();
    const double silentAt = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(test::countOf(home.log(), "EXIT"), 0u) << "the silence came after the stop";
    Result r = run.wait();
    const double endedAt = std::chrono::duration<double>(Clock::now() - start).count();

    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 253) << r.out;
    const std::string why = "stop not honoured within " +
                            std::to_string(test::kTestStopGraceMs / 1000) +
                            "s: MongoDB inserts waiting";
    EXPECT_EQ(r.err, "Mongodb error: " + why + "\n");
    // The grace period after the timeout, then at most one Redis I/O limit
    // for the passes put back.
    const double grace = test::kTestStopGraceMs / 1000.0;
    EXPECT_GE(endedAt, kTimeout + grace - 0.5);
    EXPECT_LT(endedAt, kTimeout + grace + test::kTestRedisIoMs / 1000.0 + 5);
    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, "Not back in llindex: "), 0u) << log;
    // What was deleted was handled, and counted so.
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);
    EXPECT_LE(stop.rem, stop.login);

    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(a.leftOut, std::set<std::string>{});
    f::expectLeftOutNamed(a, log);
    EXPECT_LE(a.storedAndListed.size(), static_cast<size_t>(kWorkers))
        << ::testing::PrintToString(f::names(a.storedAndListed));
    // Every document stored left its list, but those of the inserts on
    // their way.
    EXPECT_EQ(a.stored, stop.rem + static_cast<int64_t>(a.storedAndListed.size()));
    std::printf(
        "[ measured ] %s: silent after %.2f s, ended after %.2f s; %zu users popped, %zu left "
        "out, %zu entries stored and still listed\n",
        c.name.c_str(), silentAt, endedAt, a.popped.size(), a.leftOut.size(),
        a.storedAndListed.size());

    // As an operator would: the users named go back into llindex; then a
    // run on a MongoDB that answers completes the work.
    {
      test::RedisClient client(redisServer().address());
      for (const std::string& u : a.leftOut) client.cmd({"SADD", "llindex", u});
    }
    proxy.reset();
    Home again;
    Result r2 = test::run(
        f::runCommand(again, with(with(storeArgs(), {"-c", std::to_string(kWorkers)}), c.args)));
    EXPECT_EQ(r2.status, 0) << r2.out << r2.err;
    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.finished.size(), static_cast<size_t>(kUsers));
    EXPECT_LE(f::total(done.duplicates), kWorkers)
        << ::testing::PrintToString(f::names(f::keys(done.duplicates)));
    EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
  }
}

}  // namespace
}  // namespace vardek
