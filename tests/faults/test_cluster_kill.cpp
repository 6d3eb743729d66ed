// SIGKILL at a random moment of a run against a Redis Cluster of three
// masters, with long lists on every master, then one more run once the dead
// run's records of popped users have come due.
//
// The records live in llindex's slot, on llindex's master, beside llindex;
// the users' lists and their entries are on all three. A run killed in the
// middle of its users finishes nothing and cleans nothing up: every user it
// left out of llindex with entries has a record, and the next run's recovery
// puts it back into llindex by itself, with no login since, and finishes it.
// Then no user is out of llindex with entries, no vardek:* key is left on
// any master, and only what the killed run had stored and not yet removed
// is stored twice (with -once nothing).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "support/cluster.h"
#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

using ClusterKill = test::ClusterFaultTest;

TEST_F(ClusterKill, KilledRunsUsersComeBackByThemselves) {
  constexpr int kUsers = 8;
  constexpr int kEntries = 10000;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool once;
  };
  const Case cases[] = {
      {"-b 1", {"-b", "1"}, false},
      {"-b 10", {"-b", "10"}, false},
      {"-b 10, -once", {"-b", "10", "-once"}, true},
  };
  std::mt19937 random(std::random_device{}());
  for (const Case& c : cases) {
    const int killMs = std::uniform_int_distribution<int>(50, 400)(random);
    SCOPED_TRACE(std::string(c.name) + ", killed " + std::to_string(killMs) + " ms in");
    client().flushAll();
    mongo().drop(db());
    mongo().drop("lastlogin");
    f::Workload w;
    w.addMany("big", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(client().pipeline());
    ASSERT_EQ(mastersOf(w).size(), 3u);

    Home home(true, true, test::kTestLimitsBinary);
    test::Background run(f::runCommand(home, with(clusterArgs({"-c", "4"}), c.extra)));
    ASSERT_TRUE(run.started());
    // Half the users or more taken from llindex, then a random moment.
    ASSERT_TRUE(test::waitFor([&] {
      return client().run({"SCARD", "llindex"}).integer <= kUsers / 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait().signal, SIGKILL);
    const f::Audit a =
        f::audit(w, f::captureSettled(w, client().pipeline(), mongo(), {db(), "lastlogin"}));
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    ASSERT_GE(a.leftOut.size(), 1u) << "killed before its users were through";
    const std::set<std::string> recorded = f::recordedUsers(client().pipeline());
    for (const std::string& u : a.leftOut) EXPECT_EQ(recorded.count(u), 1u) << u;
    std::printf(
        "[ measured ] %s, killed %d ms in: %zu users left out, %zu entries stored and listed\n",
        c.name, killMs, a.leftOut.size(), a.storedAndListed.size());

    // The records come due with no renewal.
    std::this_thread::sleep_for(std::chrono::milliseconds(test::kTestPopDueMs + 500));
    Home again;
    std::vector<std::string> next = clusterArgs({"-c", "4", "-b", "100"});
    if (c.once) next.push_back("-once");
    const Result r = test::run(f::runCommand(again, next));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = again.log();
    f::expectEachBroughtBack(log, a.leftOut);

    const f::Audit done = auditCluster(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.leftOut, std::set<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
    for (const std::string& master : servers().masters()) {
      EXPECT_EQ(client().at(master, {"KEYS", "vardek:*"}).items, std::vector<std::string>{})
          << master;
    }
    if (c.once) {
      EXPECT_EQ(f::total(done.duplicates), 0);
    } else {
      EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
      EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
    }
    EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
  }
}

}  // namespace
}  // namespace vardek
