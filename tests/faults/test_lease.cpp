// Copies of vardek running side by side against one Redis and one MongoDB,
// as on several hosts, each with -lease: while writers log users in again
// (RPUSH then SADD, every few milliseconds), no user is handled by two copies
// at once, so no entry is stored twice, and no entry is lost: each is stored
// or still in its list, with its user back in llindex. A copy killed while it
// holds leases leaves them to run out; the users popped meanwhile by another
// copy come back by themselves once they have, and a later run finishes them.
#include <fmt/core.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "support/faults.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr const char* kLease = "10s";

using Lease = f::FaultTest;

// A writer that logs users in again: each login pushes the next of the
// user's late entries, then adds the name to llindex, one login every pause,
// until stopped or out of entries. What it pushed goes into the workload.
class Writer {
 public:
  Writer(const std::string& address, std::map<std::string, std::vector<std::string>> late,
         std::chrono::milliseconds pause)
      : late_(std::move(late)), thread_([this, address, pause] { run(address, pause); }) {}
  ~Writer() { stop(); }

  // Stops the writer and adds what it pushed to w.
  void stopInto(f::Workload& w) {
    stop();
    for (const auto& [user, entries] : pushed_) w.add(user, entries);
    pushed_.clear();
  }
  int64_t logins() const { return logins_.load(); }

 private:
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void run(const std::string& address, std::chrono::milliseconds pause) {
    test::RedisClient c(address);
    std::vector<std::string> users;
    for (const auto& [user, entries] : late_) users.push_back(user);
    std::map<std::string, size_t> next;
    std::mt19937 pick(7);
    while (!stop_.load()) {
      const std::string& user = users[pick() % users.size()];
      size_t& i = next[user];
      if (i < late_[user].size()) {
        c.cmd({"RPUSH", user, late_[user][i]});
        pushed_[user].push_back(late_[user][i]);
        ++i;
      }
      c.cmd({"SADD", "llindex", user});
      ++logins_;
      std::this_thread::sleep_for(pause);
    }
  }

  std::map<std::string, std::vector<std::string>> late_;
  std::map<std::string, std::vector<std::string>> pushed_;  // written by the thread until stop
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> logins_{0};
  std::thread thread_;
};

// Late entries for every user of w: distinct from the seeded ones.
std::map<std::string, std::vector<std::string>> lateEntries(const f::Workload& w, int per,
                                                            int64_t t) {
  std::map<std::string, std::vector<std::string>> late;
  int u = 0;
  for (const auto& [user, list] : w.users()) {
    for (int e = 0; e < per; ++e) {
      late[user].push_back(f::entry(
          "pop3", t, "10.9." + std::to_string(u % 256) + "." + std::to_string(e) + "-" + user));
    }
    ++u;
  }
  return late;
}

// Runs copies of vardek at once, each in a home of its own, and returns their
// results once all have ended.
std::vector<Result> runCopies(const std::vector<std::vector<std::string>>& argsOfEach) {
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::unique_ptr<test::Background>> runs;
  for (const auto& args : argsOfEach) {
    homes.push_back(std::make_unique<Home>());
    runs.push_back(std::make_unique<test::Background>(f::runCommand(*homes.back(), args)));
  }
  std::vector<Result> results;
  for (auto& run : runs) results.push_back(run->wait());
  return results;
}

// Runs two copies, the second started once the first holds user's lease
// (or has ended), with user put into llindex again for it: the second then
// pops it while the first holds it, whatever the machine's pace.
std::vector<Result> runStaggered(const std::vector<std::string>& args, test::RedisClient& redis,
                                 const std::string& user) {
  Home first;
  Home second;
  test::Background a(f::runCommand(first, args));
  (void)test::waitFor([&] { return redis.cmd({"EXISTS", "vardek:lease:" + user}) == "1"; });
  redis.cmd({"SADD", "llindex", user});
  test::Background b(f::runCommand(second, args));
  return {a.wait(), b.wait()};
}

std::vector<std::string> leaseKeys(test::RedisClient& redis) {
  return redis.list({"KEYS", "vardek:*"});
}

TEST_F(Lease, FourCopiesWithLiveWritersStoreEachEntryOnce) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 400, 10, t);
  w.seed(redisServer().address());
  const std::vector<std::string> args = with(storeArgs(), {"-c", "4", "-lease", kLease});

  Writer writer(redisServer().address(), lateEntries(w, 20, t), 2ms);
  const std::vector<Result> results = runCopies({args, args, args, args});
  writer.stopInto(w);
  for (const Result& r : results) EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(writer.logins(), 100) << "the writers ran beside the copies";

  f::Audit a = auditNow(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0)
      << f::names(f::keys(a.duplicates)).size() << " of " << a.stored;
  EXPECT_EQ(a.storedAndListed.size(), 0u);
  // Every entry still listed has its name in llindex: no re-add was lost.
  EXPECT_EQ(a.leftOut, std::set<std::string>{});
  EXPECT_EQ(leaseKeys(redis()), std::vector<std::string>{}) << "no lease outlives its pass";

  Result last = test::run(f::runCommand(Home(), args));
  EXPECT_EQ(last.status, 0) << last.out;
  f::Audit done = auditNow(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(done.duplicates), 0);
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.stored, w.wellFormed());
}

// One long user that the writer logs in again every few milliseconds, while
// two copies race for it, round after round: the copy that pops it while the
// other holds its lease records it, and the holder's release puts the name
// back.
TEST_F(Lease, TwoCopiesRacingForOneUserNeverBothReadIt) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  std::vector<std::string> big;
  for (int e = 0; e < 1500; ++e) big.push_back(f::entry("imap", t, "10.1.0." + std::to_string(e)));
  w.add("big", big);
  w.seed(redisServer().address());
  // With -D a copy that finds the user held says so on standard output.
  const std::vector<std::string> args = with(storeArgs(), {"-c", "2", "-D", "-lease", kLease});

  std::atomic<bool> watching{true};
  std::atomic<bool> sawRecord{false};
  std::thread watcher([&] {
    test::RedisClient c(redisServer().address());
    while (watching.load() && !sawRecord.load()) {
      if (c.cmd({"ZSCORE", "vardek:again:{llindex}", "big"}) != "(nil)") sawRecord.store(true);
      std::this_thread::sleep_for(1ms);
    }
  });
  Writer writer(redisServer().address(), lateEntries(w, 300, t), 3ms);
  // Three rounds at least, more (up to twelve) until the copies have met on
  // the user at least once: on a loaded machine one copy may find llindex
  // empty and end before the writer adds the user again, and the record may
  // come and go between two looks of the watcher.
  // Every round after the first pushes a fresh lot onto the list, so that
  // the copy holding the user is busy long enough for the other to pop it:
  // the writer's own late entries run out within about a second.
  bool met = false;
  for (int round = 0; round < 12 && (round < 3 || !met); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      std::vector<std::string> lot;
      for (int e = 0; e < 1000; ++e) {
        lot.push_back(f::entry("imap", t, fmt::format("10.2.{}.{}", round, e)));
      }
      std::vector<std::string> push{"RPUSH", "big"};
      push.insert(push.end(), lot.begin(), lot.end());
      redis().cmd(push);
      w.add("big", lot);
      redis().cmd({"SADD", "llindex", "big"});
    }
    // From the fourth round on, the second copy is started once the first
    // holds the lease, so that they meet.
    const std::vector<Result> results =
        round < 3 ? runCopies({args, args}) : runStaggered(args, redis(), "big");
    for (const Result& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.out.find(": big - held by another copy\n") != std::string::npos) met = true;
    }
    if (sawRecord.load()) met = true;
  }
  writer.stopInto(w);
  watching.store(false);
  watcher.join();
  EXPECT_TRUE(met) << "the copies never met on the user: the race was not run";

  f::Audit a = auditNow(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.leftOut, std::set<std::string>{}) << "a re-add during a pass was lost";
  EXPECT_EQ(leaseKeys(redis()), std::vector<std::string>{});

  Result last = test::run(f::runCommand(Home(), args));
  EXPECT_EQ(last.status, 0) << last.out;
  f::Audit done = auditNow(w);
  EXPECT_EQ(f::total(done.duplicates), 0);
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.stored, w.wellFormed());
}

// A copy killed while it holds eight leases; every user logs in again (a new
// entry, then SADD llindex), and the next run pops them all while the dead
// copy's leases still hold: it reads none of them and records each. Once the
// leases have run out, one more run takes the recorded users back and
// finishes them, though nobody logged in since: no user is left out of
// llindex with entries, and only what the killed copy had stored and not
// yet removed is stored twice. The killed copy is the test build, whose
// records of its popped users come due within the leases' lifetime: the
// later runs take those back too, and no key of the dead copy is left.
TEST_F(Lease, DeadHolderLeavesNoUserStrandedOnceItsLeasesRunOut) {
  constexpr int kUsers = 8;
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("big", kUsers, 3000, t);
  w.seed(redisServer().address());
  const std::vector<std::string> killedArgs =
      with(storeArgs(), {"-c", std::to_string(kUsers), "-lease", kLease});
  // The later runs batch their inserts: the last one stores every user's
  // entries again, and at one insert a round trip it is the slowest step of
  // the test on a loaded machine.
  const std::vector<std::string> args =
      with(storeArgs(), {"-c", "4", "-b", "100", "-lease", kLease});

  Home home(true, true, test::kTestLimitsBinary);
  test::Background killed(f::runCommand(home, killedArgs));
  ASSERT_TRUE(killed.started());
  ASSERT_TRUE(test::waitFor([&] {
    return redis().list({"KEYS", "vardek:lease:*"}).size() == kUsers;
  }));
  std::this_thread::sleep_for(500ms);  // some of their entries stored, not all
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().signal, SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  f::Audit afterKill = auditSettled(w);
  EXPECT_EQ(afterKill.faults, std::vector<std::string>{});
  EXPECT_EQ(afterKill.popped.size(), static_cast<size_t>(kUsers));
  EXPECT_GT(afterKill.storedAndListed.size(), 0u) << "killed in the middle of the users";

  // Every user logs in again while the dead copy's leases hold.
  std::map<std::string, std::vector<std::string>> late = lateEntries(w, 1, t);
  for (const auto& [user, entries] : late) {
    redis().cmd({"RPUSH", user, entries[0]});
    redis().cmd({"SADD", "llindex", user});
    w.add(user, entries);
  }
  Result blocked = test::run(f::runCommand(Home(), args));
  EXPECT_EQ(blocked.status, 0) << blocked.out;
  f::Audit held = auditNow(w);
  EXPECT_EQ(held.stored, afterKill.stored) << "no user read while its lease holds";
  EXPECT_EQ(held.leftOut.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(redis().cmd({"ZCARD", "vardek:again:{llindex}"}), std::to_string(kUsers));

  // The leases run out at the server; one more run, with no login since,
  // takes the users back and finishes them.
  ASSERT_TRUE(test::waitFor([&] { return redis().list({"KEYS", "vardek:lease:*"}).empty(); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 5s) << "the leases outlived the kill";
  Home last;
  Result finished = test::run(f::runCommand(last, args));
  EXPECT_EQ(finished.status, 0) << finished.out;
  f::Audit done = auditNow(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(done.leftOut, std::set<std::string>{});
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(f::keys(done.duplicates), afterKill.storedAndListed);
  EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
  EXPECT_EQ(leaseKeys(redis()), std::vector<std::string>{});
  const std::string log = last.log();
  for (const auto& [user, list] : w.users()) {
    EXPECT_NE(log.find("Back in llindex: " + user + " - the lease it waited on ended\n"),
              std::string::npos)
        << user;
  }
}

}  // namespace
}  // namespace vardek
