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

}  // namespace
}  // namespace vardek
