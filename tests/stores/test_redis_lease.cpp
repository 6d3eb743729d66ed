// The lease scripts against a real redis-server: what acquire, renew and
// release leave in Redis for each state of the lease, and two holders racing
// for one user without ever both holding it or losing a re-add.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stores/redis.h"
#include "stores/redis_lease.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

// Set up before main runs, so by the first test a write to a socket whose peer has gone comes back
// as an error instead of ending the process with SIGPIPE.
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;
using test::RedisClient;
using test::RedisServer;

// The two tokens stand for two holders on different hosts and differ in every part, so a
// comparison of the whole token is what tells them apart. kLease and kAgain below must match the
// keys the lease commands build from kUser, because the tests write and read those keys directly.
const std::string kMine = "hostA:1:mine";
const std::string kTheirs = "hostB:2:theirs";
const std::string kUser = "alice@example.org";
const std::string kLease = "vardek:lease:alice@example.org";
const std::string kAgain = "vardek:again:alice@example.org";

// The suite shares one server, while each test gets its own client, pool and connection. conn_
// sends the lease commands under test; client_ is a separate connection that prepares keys and
// looks at what the scripts left. The members take their address from server_, so SetUpTestSuite
// has to run before the first fixture is built. conn_ is declared after pool_ and so is destroyed
// before it.
class RedisLease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server outlives a test, so keys left by the one before are removed here.
    client_.cmd({"FLUSHALL"});
    conn_ = pool_.borrow();
  }

  // Asks for a lease of 60000 ms. The window is the last list index to read, counted as LRANGE
  // counts it, and "-1" reads to the end. The helpers use EXPECT because a fatal ASSERT cannot be
  // used in a function that returns a value.
  LeaseAcquired acquire(const std::string& token, const std::string& window = "-1") {
    LeaseAcquired got;
    const Error err =
        leaseAcquireReply(conn_->command(leaseAcquireCommand(kUser, token, "60000", window)), &got);
    EXPECT_TRUE(err.ok()) << err.message();
    return got;
  }
  LeaseReleased release(const std::string& token) {
    LeaseReleased got{};
    const Error err = leaseReleaseReply(conn_->command(leaseReleaseCommand(kUser, token)), &got);
    EXPECT_TRUE(err.ok()) << err.message();
    return got;
  }
  bool renew(const std::string& token, const std::string& millis) {
    // Starts as false, so a reply that could not be read counts as a lease not renewed.
    bool ours = false;
    const Error err =
        leaseRenewReply(conn_->command(leaseRenewCommand(kUser, token, millis)), &ours);
    EXPECT_TRUE(err.ok()) << err.message();
    return ours;
  }
  // PTTL answers -2 for a missing key and -1 for one without an expiry, so a lower bound of 0 or
  // more also shows that the key exists and will run out.
  int64_t pttl(const std::string& key) { return std::stoll(client_.cmd({"PTTL", key})); }

  static RedisServer* server_;
  RedisClient client_{server_->address()};
  RedisPool pool_{server_->address()};
  std::unique_ptr<RedisConn> conn_;

 public:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
};

RedisServer* RedisLease::server_ = nullptr;

TEST_F(RedisLease, AcquireFreeTakesTheLeaseAndReadsTheWindow) {
  client_.cmd({"RPUSH", kUser, "head", "e1", "e2", "e3"});
  client_.cmd({"SET", kAgain, "1", "PX", "60000"});  // a mark left from a lease that ran out

  const LeaseAcquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.listError.ok());
  EXPECT_EQ(got.logins, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine);
  // The lease was set to 60000 ms; the lower bound leaves ten seconds for a slow machine.
  EXPECT_GT(pttl(kLease), 50000);
  EXPECT_LE(pttl(kLease), 60000);
  EXPECT_EQ(client_.cmd({"EXISTS", kAgain}), "0") << "the new holder reads what the mark waited on";
  EXPECT_EQ(client_.lrangeAll(kUser).size(), 4u) << "the list is only read";
}

TEST_F(RedisLease, AcquireFoldsTheWindowOfLrange) {
  client_.cmd({"RPUSH", kUser, "head", "e1", "e2", "e3", "e4"});
  // Reading starts at index 1, past "head". With five elements, -3 is index 5 - 3 = 2, which gives
  // e1 and e2; a window of 0 ends before the start and gives nothing.
  const struct {
    std::string window;
    std::vector<std::string> want;
  } cases[] = {
      {"-1", {"e1", "e2", "e3", "e4"}},
      {"2", {"e1", "e2"}},
      {"0", {}},
      {"-3", {"e1", "e2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + c.window);
    const LeaseAcquired got = acquire(kMine, c.window);
    EXPECT_TRUE(got.held);
    EXPECT_EQ(got.logins, c.want);
    // Each round gives the lease back, so the next one again starts from a free lease.
    EXPECT_EQ(release(kMine), LeaseReleased::Dropped);
  }
}

TEST_F(RedisLease, AcquireOfAMissingListHoldsWithNoEntries) {
  const LeaseAcquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.logins.empty());
  EXPECT_TRUE(got.listError.ok());
}

TEST_F(RedisLease, AcquireOfAKeyOfAnotherTypeHoldsAndGivesTheListError) {
  client_.cmd({"SET", kUser, "not a list"});
  const LeaseAcquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.logins.empty());
  // The helper has already checked that the command itself succeeded. The failed read of the list
  // travels separately in listError, so a caller can tell "held, but no list" from "nothing
  // known".
  ASSERT_FALSE(got.listError.ok());
  EXPECT_TRUE(got.listError.message().starts_with("WRONGTYPE")) << got.listError.message();
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine) << "the remover's release drops it";
}

TEST_F(RedisLease, AcquireHeldByAnotherMarksAndReadsNothing) {
  client_.cmd({"RPUSH", kUser, "head", "e1"});
  client_.cmd({"SET", kLease, kTheirs, "PX", "30000"});

  const LeaseAcquired got = acquire(kMine);
  EXPECT_FALSE(got.held);
  EXPECT_TRUE(got.logins.empty());
  EXPECT_EQ(client_.cmd({"GET", kLease}), kTheirs);
  EXPECT_EQ(client_.cmd({"GET", kAgain}), "1");
  EXPECT_GT(pttl(kAgain), 0);
  // The two PTTLs are read one after the other while both keys run down, so the lease may show a
  // few milliseconds less than it had when the mark was read; the 5 covers that.
  EXPECT_LE(pttl(kAgain), pttl(kLease) + 5) << "the mark does not outlive the lease";
}

TEST_F(RedisLease, AcquireWithOurOwnTokenTakesItUp) {
  // Only one second is left, so a value above 50000 afterwards shows that the expiry was set anew
  // and not just the token accepted.
  client_.cmd({"SET", kLease, kMine, "PX", "1000"});
  const LeaseAcquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_GT(pttl(kLease), 50000);
  EXPECT_EQ(client_.cmd({"EXISTS", kAgain}), "0");
}

TEST_F(RedisLease, ReleaseByLeaseState) {
  const struct {
    const char* name;
    std::string lease;  // token in the lease key; empty: no key
    bool mark;
    LeaseReleased want;
    bool leaseLeft;
    bool readded;
  } cases[] = {
      {"ours, no mark", kMine, false, LeaseReleased::Dropped, false, false},
      {"ours, marked", kMine, true, LeaseReleased::ReAdded, false, true},
      {"ran out, marked", "", true, LeaseReleased::ReAdded, false, true},
      {"ran out, no mark", "", false, LeaseReleased::Dropped, false, false},
      {"another's, marked", kTheirs, true, LeaseReleased::NotOurs, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one test, so SetUp's flush does not separate them; a mark or an llindex entry
    // of the row before would change the result.
    client_.cmd({"FLUSHALL"});
    if (!c.lease.empty()) client_.cmd({"SET", kLease, c.lease, "PX", "60000"});
    if (c.mark) client_.cmd({"SET", kAgain, "1", "PX", "60000"});

    EXPECT_EQ(release(kMine), c.want);
    EXPECT_EQ(client_.cmd({"EXISTS", kLease}), c.leaseLeft ? "1" : "0");
    // The mark survives only in the last row, where the lease belongs to the other token. In the
    // other marked rows the release turns it into an llindex entry.
    EXPECT_EQ(client_.cmd({"EXISTS", kAgain}), c.leaseLeft && c.mark ? "1" : "0")
        << "another holder's mark stays for its own release";
    EXPECT_EQ(client_.cmd({"SISMEMBER", "llindex", kUser}), c.readded ? "1" : "0");
  }
}

TEST_F(RedisLease, RenewComparesTheToken) {
  client_.cmd({"SET", kLease, kMine, "PX", "2000"});
  client_.cmd({"SET", kAgain, "1", "PX", "2000"});
  EXPECT_TRUE(renew(kMine, "90000"));
  EXPECT_GT(pttl(kLease), 80000);
  EXPECT_GT(pttl(kAgain), 80000) << "the mark lives as long as its lease";

  // The refused renewal asks for ten times the time, so had it been applied the PTTL would be far
  // above the 90000 checked next.
  EXPECT_FALSE(renew(kTheirs, "900000"));
  EXPECT_LE(pttl(kLease), 90000);
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine);

  client_.cmd({"DEL", kLease});
  EXPECT_FALSE(renew(kMine, "90000")) << "a lease that ran out is not brought back";
  EXPECT_EQ(client_.cmd({"EXISTS", kLease}), "0");
}

TEST_F(RedisLease, ErrorsOfTheCommandItself) {
  // A connection that failed: nothing is known of the lease.
  RedisPool dead("127.0.0.1:1");
  // The dial fails, and the connection then answers each command with that failure. The three
  // reply functions must pass it on instead of reading a missing reply as a lease state.
  std::unique_ptr<RedisConn> conn = dead.borrow();
  LeaseAcquired got;
  EXPECT_FALSE(
      leaseAcquireReply(conn->command(leaseAcquireCommand(kUser, kMine, "60000", "-1")), &got)
          .ok());
  EXPECT_FALSE(got.held);
  LeaseReleased released{};
  EXPECT_FALSE(leaseReleaseReply(conn->command(leaseReleaseCommand(kUser, kMine)), &released).ok());
  bool ours = true;
  EXPECT_FALSE(
      leaseRenewReply(conn->command(leaseRenewCommand(kUser, kMine, "60000")), &ours).ok());

  // A lease key of another type stops the script: an error, not a lease.
  client_.cmd({"RPUSH", kLease, "x"});
  const Error refused =
      leaseAcquireReply(conn_->command(leaseAcquireCommand(kUser, kMine, "60000", "-1")), &got);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), kRedisServer);
  EXPECT_FALSE(got.held);
  client_.cmd({"DEL", kLease});

  // llindex of another type stops the release's sadd: an error, not a release.
  client_.cmd({"SET", "llindex", "x"});
  client_.cmd({"SET", kLease, kMine, "PX", "60000"});
  // Both keys are needed to get as far as the sadd: without the mark the release would just drop
  // the lease and succeed.
  client_.cmd({"SET", kAgain, "1", "PX", "60000"});
  const Error err = leaseReleaseReply(conn_->command(leaseReleaseCommand(kUser, kMine)), &released);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), kRedisServer);
}

TEST_F(RedisLease, TokensAreRandomPerRunAndNameTheHost) {
  const std::string a = newLeaseToken("mx1");
  const std::string b = newLeaseToken("mx1");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("mx1:" + std::to_string(::getpid()) + ":")) << a;
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(leaseMillis(10s), "10000");
  // Zero is raised to 1 because Redis refuses an expiry of 0 for PX.
  EXPECT_EQ(leaseMillis(0s), "1");
}

// Two holders loop on one user: each acquires, and while it holds the lease
// no other may; a writer puts the name back while it is held, and every such
// re-add comes back through the holder's release.
TEST_F(RedisLease, TwoHoldersRacingNeverBothHoldAndNoReAddIsLost) {
  std::atomic<int> holding{0};
  std::atomic<int> both{0};
  std::atomic<int> marked{0};
  std::atomic<int> readded{0};
  std::atomic<int> held{0};
  // Each thread has its own pool and connection, so the two meet only in Redis. A failed ASSERT in
  // here leaves the lambda, ending that thread's loop and not the test.
  auto copy = [&](const std::string& token) {
    RedisPool pool(server_->address());
    std::unique_ptr<RedisConn> conn = pool.borrow();
    for (int i = 0; i < 400; ++i) {
      LeaseAcquired got;
      ASSERT_TRUE(
          leaseAcquireReply(conn->command(leaseAcquireCommand(kUser, token, "60000", "-1")), &got)
              .ok());
      if (!got.held) {
        ++marked;
        continue;
      }
      ++held;
      // fetch_add gives the value before the addition, so anything but 0 means the other thread is
      // inside as well. The yield below invites it in.
      if (holding.fetch_add(1) != 0) ++both;
      std::this_thread::yield();
      // Must come before the release. The other thread may acquire as soon as the lease is gone,
      // and would still find the count at 1 and report an overlap that never was.
      holding.fetch_sub(1);
      LeaseReleased r{};
      ASSERT_TRUE(leaseReleaseReply(conn->command(leaseReleaseCommand(kUser, token)), &r).ok());
      ASSERT_NE(r, LeaseReleased::NotOurs);
      if (r == LeaseReleased::ReAdded) ++readded;
    }
  };
  std::thread a(copy, kMine);
  std::thread b(copy, kTheirs);
  a.join();
  b.join();
  EXPECT_EQ(both.load(), 0);
  EXPECT_GT(marked.load(), 0) << "the two never met: the race was not run";
  EXPECT_GT(held.load(), 0);
  // Every mark is consumed by exactly one release (or still waits on the
  // lease, which is gone here): none left, none lost.
  EXPECT_EQ(client_.cmd({"EXISTS", kAgain}), "0");
  EXPECT_EQ(client_.cmd({"EXISTS", kLease}), "0");
  EXPECT_GT(readded.load(), 0);
  // Several refused acquires during one lease set the same mark, and one release consumes it, so
  // there may be fewer re-adds than refusals.
  EXPECT_LE(readded.load(), marked.load());
  // Nothing here pops llindex, so a single re-add is enough to leave the name in the set.
  EXPECT_EQ(client_.cmd({"SISMEMBER", "llindex", kUser}), "1");
}

}  // namespace
}  // namespace vardek
