// The pool's dial of a sentinel address against real sentinels: the master
// they name, the AUTH a sentinel asks for, the sentinels asked in turn with
// what each said when none names the master, the ROLE check, a new lookup
// for every new connection that fails once it meets another master than
// the pool's first, and the wait for the master's replicas.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stores/redis.h"
#include "support/e2e.h"
#include "support/sentinel.h"
#include "support/signals.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;
using test::RedisClient;
using test::SentinelGroup;
using test::SentinelSetup;

constexpr const char* kPassword = "data-secret";

// A reply's text, or its error's.
std::string textOf(const RedisResult& r) {
  std::string text;
  const Error e = replyText(r, &text);
  return e.ok() ? text : e.message();
}

int64_t roleCalls(RedisClient& c) {
  const std::string info = c.cmd({"INFO", "commandstats"});
  const auto at = info.find("cmdstat_role:calls=");
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + 19));
}

// Data servers with a password; sentinel 0 asks none, sentinels 1 and 2 the
// data servers' password. Shared by the tests that leave the group as it is.
class SentinelDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    group_ = new SentinelGroup(SentinelSetup{1, 3, kPassword, {"", kPassword, kPassword}});
  }
  static void TearDownTestSuite() {
    delete group_;
    group_ = nullptr;
  }
  static SentinelGroup& group() { return *group_; }

 private:
  static SentinelGroup* group_;
};

SentinelGroup* SentinelDial::group_ = nullptr;

// A sentinel is asked without AUTH; one that answers NOAUTH, again after an
// AUTH with the data password; a refusal passes it over. The error names
// what each one said, without the password.
TEST_F(SentinelDial, SentinelsAreAskedInTurnWithTheirOwnAuth) {
  const std::string s0 = "127.0.0.1:" + std::to_string(group().sentinelPort(0));
  const std::string s1 = "127.0.0.1:" + std::to_string(group().sentinelPort(1));
  const std::string s2 = "127.0.0.1:" + std::to_string(group().sentinelPort(2));
  const std::string none = "redis sentinel: no sentinel named the master vardek-master: ";
  struct Case {
    std::string credentials;
    std::vector<int> order;
    std::string failure;  // empty: the master is reached
  };
  const Case cases[] = {
      {":data-secret@", {0}, ""},
      {":data-secret@", {1}, ""},
      {"default:data-secret@", {2, 0}, ""},
      {":wrong-secret@", {1, 2}, none + s1 + ": WRONGPASS; " + s2 + ": WRONGPASS"},
      // Sentinel 0 names the master without a password; the master refuses.
      {":wrong-secret@", {0}, "WRONGPASS"},
      {":wrong-secret@", {1, 0}, "WRONGPASS"},
      {"", {1}, none + s1 + ": NOAUTH Authentication required."},
      // The master's first command, ROLE, meets its password.
      {"",
       {0},
       "redis sentinel: ROLE of " + group().master() + ": NOAUTH Authentication required."},
  };
  for (const Case& c : cases) {
    const std::string address = group().address(c.credentials, c.order);
    SCOPED_TRACE(address);
    RedisPool pool(address);
    std::unique_ptr<RedisConn> conn = pool.borrow();
    if (c.failure.empty()) {
      ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
      EXPECT_EQ(conn->server(), group().master());
      EXPECT_EQ(textOf(conn->command({"PING"})), "PONG");
      continue;
    }
    EXPECT_EQ(conn->failure().code(), kRedisConn);
    EXPECT_EQ(conn->failure().message(), c.failure);
    EXPECT_EQ(conn->failure().message().find("secret"), std::string::npos);
    EXPECT_EQ(pool.openCount(), 0);
  }
}

TEST_F(SentinelDial, AMasterNoSentinelKnowsNamesEachAnswer) {
  const std::string list = group().sentinelList({0, 1});
  RedisPool pool("redis-sentinel://:" + std::string(kPassword) + "@" + list + ",127.0.0.1:1" +
                 "?master=unknown");
  std::unique_ptr<RedisConn> conn = pool.borrow();
  const std::string s0 = "127.0.0.1:" + std::to_string(group().sentinelPort(0));
  const std::string s1 = "127.0.0.1:" + std::to_string(group().sentinelPort(1));
  EXPECT_EQ(conn->failure().message(),
            "redis sentinel: no sentinel named the master unknown: " + s0 +
                ": knows no master unknown; " + s1 + ": knows no master unknown; 127.0.0.1:1: " +
                "dial tcp 127.0.0.1:1: Connection refused");
}

// A sentinel that accepts and never answers holds the dial for the connect
// limit (shortened here) and no longer; the next one answers, and the pool
// is not failed with the silence: every new connection tries again. Only
// when every sentinel is silent is the pool's path silent, and the next
// borrow fails at once.
TEST_F(SentinelDial, ASilentSentinelIsPassedOverAfterTheConnectLimit) {
  test::SilentProxy silent(group().sentinelPort(1), test::SilentProxy::Start::Silent);
  const std::string s1 = "127.0.0.1:" + std::to_string(group().sentinelPort(1));
  RedisPoolSettings limits;
  limits.connectTimeoutMs = 1000;
  {
    RedisPool alone("redis-sentinel://:data-secret@" + silent.address() + "?master=vardek-master",
                    limits);
    const std::string said =
        "redis sentinel: no sentinel named the master vardek-master: " + silent.address() +
        ": redis: i/o timeout: no progress within 1s";
    EXPECT_EQ(alone.borrow()->failure().message(), said);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(alone.borrow()->failure().message(), said);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  RedisPool pool(
      "redis-sentinel://:data-secret@" + silent.address() + "," + s1 + "?master=vardek-master",
      limits);
  std::vector<std::unique_ptr<RedisConn>> held;  // kept, so each borrow dials
  for (int dial = 0; dial < 2; ++dial) {
    SCOPED_TRACE(dial);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RedisConn> conn = pool.borrow();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
    EXPECT_EQ(conn->server(), group().master());
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 3000ms);
    held.push_back(std::move(conn));
  }
}

// ROLE goes to the master of a sentinel address only: a plain address's
// dial is the same round trips as before.
TEST_F(SentinelDial, RoleIsAskedOfTheSentinelFormAlone) {
  RedisClient master(group().master(), kPassword);
  const int64_t before = roleCalls(master);
  {
    RedisPool plain("redis://:" + std::string(kPassword) + "@" + group().master());
    std::unique_ptr<RedisConn> conn = plain.borrow();
    ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
    EXPECT_EQ(conn->server(), group().master());
  }
  EXPECT_EQ(roleCalls(master), before);
  {
    RedisPool viaSentinels(group().address(":" + std::string(kPassword) + "@"));
    std::unique_ptr<RedisConn> conn = viaSentinels.borrow();
    ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
  }
  EXPECT_EQ(roleCalls(master), before + 1);
}

// A sentinel that names a replica: the dial fails on its ROLE.
TEST(SentinelRole, AServerThatIsNoMasterFailsTheDial) {
  SentinelSetup setup;
  setup.replicas = 1;
  setup.sentinels = 1;
  setup.watchReplica = true;
  SentinelGroup group(setup);
  const std::string replica = group.master();
  ASSERT_NE(replica, "");
  RedisPool pool(group.address());
  std::unique_ptr<RedisConn> conn = pool.borrow();
  EXPECT_EQ(conn->failure().message(),
            "redis sentinel: " + replica + ", named the master of vardek-master by 127.0.0.1:" +
                std::to_string(group.sentinelPort(0)) + ", answers ROLE slave");
  EXPECT_EQ(conn->failure().code(), kRedisConn);
  EXPECT_EQ(pool.openCount(), 0);
}

// The pool keeps the master of its first dial: once the sentinels name
// another one, a connection dialled after the failover fails with the
// failover and so does the one dialled before at its next command, since
// what the old master took meanwhile may be lost. A new pool (the next run)
// asks again and reaches the new master.
TEST(SentinelFailover, AFailoverFailsThePoolAndANewPoolReachesTheNewMaster) {
  SentinelGroup group(SentinelSetup{1, 3, "", {}});
  const std::string old = group.master();
  RedisPool pool(group.address());
  std::unique_ptr<RedisConn> before = pool.borrow();
  ASSERT_TRUE(before->failure().ok()) << before->failure().message();
  EXPECT_EQ(before->server(), old);
  const std::string promoted = group.failover();
  ASSERT_NE(promoted, old);
  const std::string failover = "failover: master " + old + " replaced by " + promoted;
  std::unique_ptr<RedisConn> after = pool.borrow();
  EXPECT_EQ(after->failure().message(), failover);
  EXPECT_EQ(after->failure().code(), kRedisConn);
  EXPECT_EQ(textOf(before->command({"SET", "k", "v"})), failover);
  EXPECT_EQ(pool.openCount(), 0);

  RedisPool next(group.address());
  std::unique_ptr<RedisConn> fresh = next.borrow();
  ASSERT_TRUE(fresh->failure().ok()) << fresh->failure().message();
  EXPECT_EQ(fresh->server(), promoted);
  EXPECT_EQ(textOf(fresh->command({"SET", "k", "v"})), "OK");
}

// The first master found following another as a replica at a later dial
// (a sentinel that still names it) is a failover too. The connection
// borrowed first is held, so that the second borrow dials.
TEST(SentinelFailover, TheFirstMasterFollowingAnotherIsAFailover) {
  SentinelGroup group(SentinelSetup{1, 1, "", {}});
  const std::string old = group.master();
  const std::string replica = group.replicas().at(0);
  RedisPool pool(group.address());
  std::unique_ptr<RedisConn> first = pool.borrow();
  ASSERT_TRUE(first->failure().ok()) << first->failure().message();
  EXPECT_EQ(RedisClient(replica).cmd({"REPLICAOF", "NO", "ONE"}), "OK");
  EXPECT_EQ(RedisClient(old).cmd(
                {"REPLICAOF", "127.0.0.1", std::to_string(group.server(replica).port())}),
            "OK");
  std::unique_ptr<RedisConn> second = pool.borrow();
  EXPECT_EQ(second->failure().message(), "failover: master " + old + " replaced by " + replica);
  EXPECT_EQ(textOf(first->command({"GET", "k"})), second->failure().message());
}

// The wait for the replicas: none without replicas; for every replica
// online at the dial, confirmed while they take the writes, and short,
// with the count, once the replica is gone.
TEST(SentinelFailover, WritesWaitForEveryReplicaOnlineAtTheDial) {
  RedisPoolSettings limits;
  limits.confirmTimeoutMs = 1000;
  {
    SentinelGroup alone(SentinelSetup{0, 1, "", {}});
    RedisPool pool(alone.address(), limits);
    std::unique_ptr<RedisConn> conn = pool.borrow();
    ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
    EXPECT_EQ(conn->confirmation(), std::vector<std::string>{});
  }
  SentinelGroup group(SentinelSetup{2, 1, "", {}});
  {
    // A replica that has not finished its first sync is not yet online.
    RedisClient master(group.master());
    ASSERT_TRUE(test::waitFor([&] {
      return test::countOf(master.cmd({"INFO", "replication"}), "state=online") == 2;
    }));
  }
  RedisPool pool(group.address(), limits);
  std::unique_ptr<RedisConn> conn = pool.borrow();
  ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
  const std::vector<std::string> wait = conn->confirmation();
  EXPECT_EQ(wait, (std::vector<std::string>{"wait", "2", "1000"}));
  EXPECT_EQ(textOf(conn->command({"SET", "k", "v"})), "OK");
  EXPECT_TRUE(conn->confirmed(wait, conn->command(wait)).ok());

  // One replica of two gone: a write that the other one alone holds may be
  // lost to a failover that promotes the first.
  group.server(group.replicas().at(0)).stop();
  EXPECT_EQ(textOf(conn->command({"SET", "k", "w"})), "OK");
  const Error shortfall = conn->confirmed(wait, conn->command(wait));
  EXPECT_EQ(shortfall.message(), "wait: 1 of 2 replicas confirmed the writes within 1s");
  EXPECT_EQ(shortfall.code(), kRedisConn);
}

}  // namespace
}  // namespace vardek
