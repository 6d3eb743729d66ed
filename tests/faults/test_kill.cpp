// SIGKILL in the middle of a run with eight workers, then a normal run.
//
// A killed run cleans nothing up and finishes nothing. What it can leave is
// bounded by the hand-offs: per worker index at most three users are popped
// and not finished (one waiting at the producer's hand-off, one with the
// consumer, one with the remover). Such a user is out of llindex, its list
// has no expiry yet, its entries are still in the list, and some of them may
// be stored already. Every other popped user was finished: its list holds
// only the head. Every user still in llindex is untouched. When the users
// left out are added to llindex again (as the next login of each user would
// do), a normal run completes the work, and the only entries stored twice
// are those that were stored and still listed after the kill.
#include <signal.h>

#include <random>
#include <thread>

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
using Kill = f::FaultTest;

TEST_F(Kill, KilledRunLeavesOnlyTheUsersInFlight) {
  // Killed at different depths of the run.
  const int killAfter[] = {kWorkers, 100};
  for (int popped : killAfter) {
    SCOPED_TRACE("killed after " + std::to_string(popped) + " users popped");
    reset();
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());

    Home home;
    const std::vector<std::string> args = with(storeArgs(), {"-c", std::to_string(kWorkers)});
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::waitFor([&] { return f::scard(redis()) <= kUsers - popped; }));
    run.signal(SIGKILL);
    Result r = run.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(test::countOf(home.log(), " - user: "), 0u);
    // No clean-up ran: the PID file stays behind.
    EXPECT_TRUE(test::fileExists(home.pidFile()));

    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    // Only unfinished users keep entries out of llindex, and only they have
    // entries both stored and listed; users still in llindex are untouched.
    f::expectOnlyInFlightUnfinished(a, w, kWorkers);
    // Killed mid-way, some users were caught in flight.
    EXPECT_GE(a.leftOut.size(), 1u);
    EXPECT_GE(a.popped.size(), static_cast<size_t>(popped));
    EXPECT_LT(a.popped.size(), static_cast<size_t>(kUsers));

    // The users left out come back with their next login's sadd.
    for (const std::string& u : a.leftOut) redis().cmd({"SADD", "llindex", u});
    Home again;  // a fresh home: the stale PID file would be taken over anyway
    Result r2 = test::run(f::runCommand(again, args));
    EXPECT_EQ(r2.status, 0);
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r2.out, &stop)) << r2.out;
    EXPECT_EQ(stop.user, kUsers - static_cast<int64_t>(a.popped.size() - a.leftOut.size()));
    EXPECT_EQ(stop.errors, 0);

    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
    EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
    EXPECT_EQ(done.stored, w.wellFormed() + static_cast<int64_t>(a.storedAndListed.size()));
  }
}

// A run of the test build (whose records of popped users come due within
// seconds) killed at a random moment while its users are in its hands: every
// user it left out of llindex with entries has a record, and once the
// records have come due (and with -lease the leases run out) one more run
// takes them back by itself, with no login since: no user is left out of
// llindex with entries, no key of the dead run is left, and only what the
// killed run had stored and not yet removed is stored twice (with -once
// nothing).
TEST_F(Kill, KilledRunsUsersComeBackByThemselves) {
  constexpr int kBig = 8;
  constexpr int kBigEntries = 10000;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool once;
  };
  const Case cases[] = {
      {"-b 1", {"-b", "1"}, false},
      {"-b 10", {"-b", "10"}, false},
      {"-b 10, -lease", {"-b", "10", "-lease", "10s"}, false},
      {"-b 1, -lease, -once", {"-b", "1", "-lease", "10s", "-once"}, true},
      {"-b 10, -once", {"-b", "10", "-once"}, true},
  };
  std::mt19937 random(std::random_device{}());
  for (const Case& c : cases) {
    for (int trial = 0; trial < 2; ++trial) {
      const int killMs = std::uniform_int_distribution<int>(50, 800)(random);
      SCOPED_TRACE(std::string(c.name) + ", killed " + std::to_string(killMs) + " ms in");
      reset();
      f::Workload w;
      w.addMany("big", kBig, kBigEntries, test::nowSeconds() - 60);
      w.seed(redisServer().address());
      std::vector<std::string> args = with(storeArgs(), {"-c", "4"});
      args.insert(args.end(), c.extra.begin(), c.extra.end());

      Home home(true, true, test::kTestLimitsBinary);
      test::Background run(f::runCommand(home, args));
      ASSERT_TRUE(run.started());
      // Half the users or more taken from llindex, then a random moment.
      ASSERT_TRUE(test::waitFor([&] { return f::scard(redis()) <= kBig / 2; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
      run.signal(SIGKILL);
      EXPECT_EQ(run.wait().signal, SIGKILL);
      f::Audit a = auditSettled(w);
      EXPECT_EQ(a.faults, std::vector<std::string>{});
      ASSERT_GE(a.leftOut.size(), 1u) << "killed before its users were through";
      const std::set<std::string> recorded = f::recordedUsers(redisServer().address());
      for (const std::string& u : a.leftOut) EXPECT_EQ(recorded.count(u), 1u) << u;

      // The records come due (and the leases run out) with no renewal.
      ASSERT_TRUE(test::waitFor(
          [&] {
            return redis().list({"KEYS", "vardek:lease:*"}).empty();
          },
          std::chrono::seconds(25)));
      std::this_thread::sleep_for(std::chrono::milliseconds(test::kTestPopDueMs + 500));
      Home again;
      std::vector<std::string> next = with(storeArgs(), {"-c", "4", "-b", "100"});
      if (c.once) next.push_back("-once");
      Result r = test::run(f::runCommand(again, next));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string log = again.log();
      for (const std::string& u : a.leftOut) {
        EXPECT_NE(
            log.find("Back in llindex: " + u + " - the run that popped it did not finish it\n"),
            std::string::npos)
            << u << "\n"
            << log;
      }

      f::Audit done = auditNow(w);
      EXPECT_EQ(done.faults, std::vector<std::string>{});
      EXPECT_EQ(done.leftOut, std::set<std::string>{});
      EXPECT_EQ(done.listed, 0);
      EXPECT_EQ(done.popped.size(), static_cast<size_t>(kBig));
      EXPECT_EQ(redis().list({"KEYS", "vardek:*"}), std::vector<std::string>{});
      if (c.once) {
        EXPECT_EQ(f::total(done.duplicates), 0);
      } else {
        EXPECT_EQ(f::keys(done.duplicates), a.storedAndListed);
        EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
      }
      EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
    }
  }
}

}  // namespace
}  // namespace vardek
