// The lease scripts against a real redis-server: what acquire, renew,
// release and recover leave in Redis for each state of the lease and of the
// user's record, the scripts sent by digest with their text only when the
// server does not know them, and two holders racing for one user without
// ever both holding it or losing a re-add.
#include <gtest/gtest.h>

#include <algorithm>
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

const std::string kMine = "hostA:1:mine";
const std::string kTheirs = "hostB:2:theirs";
const std::string kUser = "alice@example.org";
const std::string kLease = "vardek:lease:alice@example.org";
const std::string kAgain = "vardek:again:{llindex}";

class RedisLease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server outlives a test, so keys left by the one before are removed here.
    client_.cmd({"FLUSHALL"});
    conn_ = pool_.borrow();
  }

  // An acquire with the read of the window behind it, as a producer sends it.
  struct Acquired {
    bool held = false;
    std::vector<std::string> logins;
    Error listError;
  };
  Acquired acquire(const std::string& token, const std::string& window = "-1") {
    LeasedRead got;
    const Error err =
        leaseAcquireAndRead(*conn_, kUser, token, "60000", {"lrange", kUser, "1", window}, &got);
    EXPECT_TRUE(err.ok()) << err.message();
    Acquired a;
    a.held = got.held;
    if (got.held) a.listError = replyList(got.read, &a.logins);
    return a;
  }
  LeaseReleased release(const std::string& token) {
    LeaseReleased got{};
    const Error err =
        leaseReleaseReply(runLeaseScript(*conn_, leaseReleaseCommand(*conn_, kUser, token)), &got);
    EXPECT_TRUE(err.ok()) << err.message();
    return got;
  }
  bool renew(const std::string& token, const std::string& millis) {
    bool ours = false;
    const Error err = leaseRenewReply(
        runLeaseScript(*conn_, leaseRenewCommand(*conn_, kUser, token, millis)), &ours);
    EXPECT_TRUE(err.ok()) << err.message();
    return ours;
  }
  std::vector<std::string> recover(int64_t limit) {
    std::vector<std::string> moved;
    const Error err = leaseRecoverReply(runLeaseScript(*conn_, leaseRecoverCommand(limit)), &moved);
    EXPECT_TRUE(err.ok()) << err.message();
    return moved;
  }
  int64_t pttl(const std::string& key) { return std::stoll(client_.cmd({"PTTL", key})); }
  // The server's clock in Unix milliseconds.
  int64_t serverMs() {
    const std::vector<std::string> t = client_.list({"TIME"});
    return std::stoll(t[0]) * 1000 + std::stoll(t[1]) / 1000;
  }
  // The user's record: the end of the lease it waits on, or -1 for none.
  int64_t recorded(const std::string& user = kUser) {
    const std::string score = client_.cmd({"ZSCORE", kAgain, user});
    return score == "(nil)" ? -1 : std::stoll(score);
  }
  void record(const std::string& user, int64_t endsMs) {
    client_.cmd({"ZADD", kAgain, std::to_string(endsMs), user});
  }
  int64_t calls(const std::string& command) {
    const std::string info = client_.cmd({"INFO", "commandstats"});
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = info.find(field);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()));
  }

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
  // A record left by a pop during a lease that ran out: it waits for its sadd.
  record(kUser, serverMs() - 1000);

  const Acquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.listError.ok());
  EXPECT_EQ(got.logins, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine);
  EXPECT_GT(pttl(kLease), 50000);
  EXPECT_LE(pttl(kLease), 60000);
  EXPECT_NE(recorded(), -1) << "a record leaves only with its sadd";
  EXPECT_EQ(client_.lrangeAll(kUser).size(), 4u) << "the list is only read";
  EXPECT_EQ(release(kMine), LeaseReleased::ReAdded);
  EXPECT_EQ(recorded(), -1);
}

TEST_F(RedisLease, AcquireReadsTheWindowBehindIt) {
  client_.cmd({"RPUSH", kUser, "head", "e1", "e2", "e3", "e4"});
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
    const Acquired got = acquire(kMine, c.window);
    EXPECT_TRUE(got.held);
    EXPECT_EQ(got.logins, c.want);
    EXPECT_EQ(release(kMine), LeaseReleased::Dropped);
  }
}

TEST_F(RedisLease, AcquireOfAMissingListHoldsWithNoEntries) {
  const Acquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.logins.empty());
  EXPECT_TRUE(got.listError.ok());
}

TEST_F(RedisLease, AcquireOfAKeyOfAnotherTypeHoldsAndGivesTheListError) {
  client_.cmd({"SET", kUser, "not a list"});
  const Acquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_TRUE(got.logins.empty());
  ASSERT_FALSE(got.listError.ok());
  EXPECT_TRUE(got.listError.message().starts_with("WRONGTYPE")) << got.listError.message();
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine) << "the remover's release drops it";
}

TEST_F(RedisLease, AcquireHeldByAnotherRecordsTheLeasesEndAndReadsNothing) {
  client_.cmd({"RPUSH", kUser, "head", "e1"});
  client_.cmd({"SET", kLease, kTheirs, "PX", "30000"});

  const int64_t before = serverMs();
  const Acquired got = acquire(kMine);
  const int64_t after = serverMs();
  EXPECT_FALSE(got.held);
  EXPECT_TRUE(got.logins.empty());
  EXPECT_EQ(client_.cmd({"GET", kLease}), kTheirs);
  // Recorded with the end of the lease it waits on, by the server's clock.
  const int64_t ends = recorded();
  EXPECT_GE(ends, before + pttl(kLease) - 5);
  EXPECT_LE(ends, after + 30000);
  EXPECT_EQ(client_.cmd({"TTL", kAgain}), "-1") << "a record lives until its sadd";

  // Popped again later: the record moves to the lease's end as known then.
  client_.cmd({"PEXPIRE", kLease, "50000"});
  acquire(kMine);
  EXPECT_GT(recorded(), ends + 15000);
}

TEST_F(RedisLease, AcquireWithOurOwnTokenTakesItUp) {
  client_.cmd({"SET", kLease, kMine, "PX", "1000"});
  const Acquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_GT(pttl(kLease), 50000);
  EXPECT_EQ(recorded(), -1);
}

TEST_F(RedisLease, ReleaseByLeaseState) {
  const struct {
    const char* name;
    std::string lease;  // token in the lease key; empty: no key
    bool recorded;
    LeaseReleased want;
    bool leaseLeft;
    bool readded;
  } cases[] = {
      {"ours, not recorded", kMine, false, LeaseReleased::Dropped, false, false},
      {"ours, recorded", kMine, true, LeaseReleased::ReAdded, false, true},
      {"ran out, recorded", "", true, LeaseReleased::ReAdded, false, true},
      {"ran out, not recorded", "", false, LeaseReleased::Dropped, false, false},
      {"another's, recorded", kTheirs, true, LeaseReleased::NotOurs, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.cmd({"FLUSHALL"});
    if (!c.lease.empty()) client_.cmd({"SET", kLease, c.lease, "PX", "60000"});
    if (c.recorded) record(kUser, serverMs() + 60000);
    record("bob@example.org", serverMs() + 60000);  // another user's record stays

    EXPECT_EQ(release(kMine), c.want);
    EXPECT_EQ(client_.cmd({"EXISTS", kLease}), c.leaseLeft ? "1" : "0");
    EXPECT_EQ(recorded() != -1, c.leaseLeft && c.recorded)
        << "another holder's record stays for its own release";
    EXPECT_NE(recorded("bob@example.org"), -1);
    EXPECT_EQ(client_.cmd({"SISMEMBER", "llindex", kUser}), c.readded ? "1" : "0");
  }
}

TEST_F(RedisLease, RenewComparesTheToken) {
  client_.cmd({"SET", kLease, kMine, "PX", "2000"});
  EXPECT_TRUE(renew(kMine, "90000"));
  EXPECT_GT(pttl(kLease), 80000);

  EXPECT_FALSE(renew(kTheirs, "900000"));
  EXPECT_LE(pttl(kLease), 90000);
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine);

  client_.cmd({"DEL", kLease});
  EXPECT_FALSE(renew(kMine, "90000")) << "a lease that ran out is not brought back";
  EXPECT_EQ(client_.cmd({"EXISTS", kLease}), "0");
}

// The records whose lease's end has passed go back into llindex, the
// earliest first and at most limit of them; the others wait. Nothing else
// is touched.
TEST_F(RedisLease, RecoverMovesTheDueRecordsBackIntoLlindex) {
  const struct {
    const char* name;
    std::vector<int64_t> endsFromNow;  // ms, one user each: u0, u1, ...
    int64_t limit;
    std::vector<std::string> moved;
  } cases[] = {
      {"none recorded", {}, 1000, {}},
      {"none due", {5000, 60000}, 1000, {}},
      {"due and not", {-10, 60000, -20000}, 1000, {"u2", "u0"}},
      {"more due than the limit", {-3000, -1000, -2000}, 2, {"u0", "u2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.cmd({"FLUSHALL"});
    client_.cmd({"SADD", "llindex", "someone"});
    const int64_t now = serverMs();
    for (size_t i = 0; i < c.endsFromNow.size(); ++i) {
      record("u" + std::to_string(i), now + c.endsFromNow[i]);
    }
    EXPECT_EQ(recover(c.limit), c.moved);
    std::vector<std::string> index = c.moved;
    index.push_back("someone");
    std::sort(index.begin(), index.end());
    EXPECT_EQ(client_.members("llindex"), index);
    for (const std::string& u : c.moved) EXPECT_EQ(recorded(u), -1) << u;
    EXPECT_EQ(std::stoll(client_.cmd({"ZCARD", kAgain})),
              static_cast<int64_t>(c.endsFromNow.size() - c.moved.size()));
  }
  // llindex of another type refuses the sadd: the records stay.
  client_.cmd({"FLUSHALL"});
  client_.cmd({"SET", "llindex", "x"});
  record("u0", serverMs() - 1000);
  std::vector<std::string> moved;
  const Error err = leaseRecoverReply(runLeaseScript(*conn_, leaseRecoverCommand(10)), &moved);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), kRedisServer);
  EXPECT_NE(recorded("u0"), -1) << "cleared only after its sadd";
}

// Each script goes by its digest; the server that does not know it answers
// NOSCRIPT once, gets the text, and from then on runs the digest.
TEST_F(RedisLease, ScriptsGoByDigestAndTheirTextOnlyWhenUnknown) {
  const std::vector<std::vector<std::string>> commands = {
      leaseAcquireCommand(kUser, kMine, "60000"), leaseRenewCommand(*conn_, kUser, kMine, "60000"),
      leaseReleaseCommand(*conn_, kUser, kMine), leaseRecoverCommand(10)};
  client_.cmd({"SCRIPT", "FLUSH"});
  client_.cmd({"CONFIG", "RESETSTAT"});
  for (int round = 0; round < 3; ++round) {
    for (const auto& cmd : commands) {
      ASSERT_EQ(cmd[0], "evalsha");
      const RedisResult r = runLeaseScript(*conn_, cmd);
      EXPECT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(client_.list({"SCRIPT", "EXISTS", cmd[1]}), std::vector<std::string>{"1"})
          << "the digest is the server's";
    }
  }
  EXPECT_EQ(calls("eval"), 4);
  EXPECT_EQ(calls("evalsha"), 12);
  EXPECT_EQ(calls("script|load"), 0);

  // Forgotten again between two commands: the text once more.
  client_.cmd({"SCRIPT", "FLUSH"});
  EXPECT_TRUE(runLeaseScript(*conn_, commands[1]).err.ok());
  EXPECT_EQ(calls("eval"), 5);
  EXPECT_TRUE(isNoScript(conn_->command(commands[0]).err));

  // A free lease is taken by a plain SET NX, with no script at all.
  client_.cmd({"DEL", kLease});
  client_.cmd({"RPUSH", kUser, "head", "e1"});
  const int64_t scripts = calls("evalsha") + calls("eval");
  Acquired got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_EQ(got.logins, std::vector<std::string>{"e1"});
  EXPECT_EQ(calls("evalsha") + calls("eval"), scripts);
  EXPECT_EQ(client_.cmd({"GET", kLease}), kMine);

  // A key there (ours, whose release did not get through): the script
  // decides, and the read goes again behind it, also with the script's text.
  client_.cmd({"PEXPIRE", kLease, "1000"});
  client_.cmd({"SCRIPT", "FLUSH"});
  got = acquire(kMine);
  EXPECT_TRUE(got.held);
  EXPECT_EQ(got.logins, std::vector<std::string>{"e1"});
  EXPECT_EQ(calls("eval"), 6);
  EXPECT_GT(pttl(kLease), 50000);
}

TEST_F(RedisLease, ErrorsOfTheCommandItself) {
  // A connection that failed: nothing is known of the lease.
  RedisPool dead("127.0.0.1:1");
  std::unique_ptr<RedisConn> conn = dead.borrow();
  LeasedRead got;
  EXPECT_FALSE(
      leaseAcquireAndRead(*conn, kUser, kMine, "60000", {"lrange", kUser, "1", "-1"}, &got).ok());
  EXPECT_FALSE(got.held);
  LeaseReleased released{};
  EXPECT_FALSE(
      leaseReleaseReply(runLeaseScript(*conn, leaseReleaseCommand(*conn, kUser, kMine)), &released)
          .ok());
  bool ours = true;
  EXPECT_FALSE(
      leaseRenewReply(runLeaseScript(*conn, leaseRenewCommand(*conn, kUser, kMine, "60000")), &ours)
          .ok());

  // A lease key of another type stops the script: an error, not a lease.
  client_.cmd({"RPUSH", kLease, "x"});
  const Error refused =
      leaseAcquireAndRead(*conn_, kUser, kMine, "60000", {"lrange", kUser, "1", "-1"}, &got);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), kRedisServer);
  EXPECT_FALSE(got.held);
  client_.cmd({"DEL", kLease});

  // llindex of another type stops the release's sadd: an error, not a
  // release, and the record stays.
  client_.cmd({"SET", "llindex", "x"});
  client_.cmd({"SET", kLease, kMine, "PX", "60000"});
  record(kUser, serverMs() + 60000);
  const Error err = leaseReleaseReply(
      runLeaseScript(*conn_, leaseReleaseCommand(*conn_, kUser, kMine)), &released);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), kRedisServer);
  EXPECT_NE(recorded(), -1);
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
  std::atomic<int> recorded{0};
  std::atomic<int> readded{0};
  std::atomic<int> held{0};
  auto copy = [&](const std::string& token) {
    RedisPool pool(server_->address());
    std::unique_ptr<RedisConn> conn = pool.borrow();
    for (int i = 0; i < 400; ++i) {
      bool ours = false;
      ASSERT_TRUE(leaseAcquireReply(
                      runLeaseScript(*conn, leaseAcquireCommand(kUser, token, "60000")), &ours)
                      .ok());
      if (!ours) {
        ++recorded;
        continue;
      }
      ++held;
      if (holding.fetch_add(1) != 0) ++both;
      std::this_thread::yield();
      holding.fetch_sub(1);
      LeaseReleased r{};
      ASSERT_TRUE(
          leaseReleaseReply(runLeaseScript(*conn, leaseReleaseCommand(*conn, kUser, token)), &r)
              .ok());
      ASSERT_NE(r, LeaseReleased::NotOurs);
      if (r == LeaseReleased::ReAdded) ++readded;
    }
  };
  std::thread a(copy, kMine);
  std::thread b(copy, kTheirs);
  a.join();
  b.join();
  EXPECT_EQ(both.load(), 0);
  EXPECT_GT(recorded.load(), 0) << "the two never met: the race was not run";
  EXPECT_GT(held.load(), 0);
  // Every record is cleared by exactly one release (or still waits on the
  // lease, which is gone here): none left, none lost.
  EXPECT_EQ(client_.cmd({"EXISTS", kAgain}), "0");
  EXPECT_EQ(client_.cmd({"EXISTS", kLease}), "0");
  EXPECT_GT(readded.load(), 0);
  EXPECT_LE(readded.load(), recorded.load());
  EXPECT_EQ(client_.cmd({"SISMEMBER", "llindex", kUser}), "1");
}

}  // namespace
}  // namespace vardek
