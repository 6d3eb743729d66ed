// The Redis pool against a peer that answers, but slowly: a proxy in front of
// a real redis-server that passes the server's bytes one at a time. Each
// reply must be complete within the I/O limit from its command's send,
// however steadily its bytes come; and a pool shut down (a stop not
// honoured in time) ends every wait on its sockets at once and refuses what
// follows. The limits are shortened in-process through RedisPoolSettings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "stores/redis.h"
#include "support/hostile.h"
#include "support/servers.h"
#include "support/signals.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TrickleProxy;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

RedisPoolSettings shortLimits() {
  RedisPoolSettings s;
  s.connectTimeoutMs = 2000;
  s.ioTimeoutMs = 1000;
  return s;
}

class RedisTrickle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::RedisServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    test::RedisClient(server_->address()).cmd({"SET", "long", std::string(300, 'x')});
  }
  static inline test::RedisServer* server_ = nullptr;
};

// 20 ms a byte: "+PONG\r\n" comes in 0.14 s, well within the limit; the
// 300-byte value would take 6 s, and every byte of it comes long before the
// limit of silence would trip.
TEST_F(RedisTrickle, AReplyMustBeCompleteWithinTheLimitFromItsSend) {
  TrickleProxy proxy(server_->port(), TrickleProxy::Mode::TrickleAll, 20ms);
  RedisPool pool(proxy.address(), shortLimits());
  std::unique_ptr<RedisConn> conn = pool.borrow();

  std::string pong;
  ASSERT_TRUE(replyText(conn->command({"PING"}), &pong).ok());
  EXPECT_EQ(pong, "PONG");

  const auto start = Clock::now();
  const RedisResult r = conn->command({"GET", "long"});
  const double took = secondsSince(start);
  EXPECT_EQ(r.err.message(), "redis: i/o timeout: reply not complete within 1s");
  EXPECT_TRUE(isConnectionError(r.err));
  EXPECT_TRUE(r.sent);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  // Like a silence: the pool's other connections and its borrows fail with it.
  EXPECT_EQ(pool.borrow()->failure().message(), r.err.message());
  EXPECT_EQ(pool.openCount(), 0);
}

// The replies of a pipelined batch are all due within the limit from the
// flush: each one complete in time is not enough when together they are not.
TEST_F(RedisTrickle, PipelinedRepliesShareTheirFlushsLimit) {
  TrickleProxy proxy(server_->port(), TrickleProxy::Mode::TrickleAll, 20ms);
  RedisPool pool(proxy.address(), shortLimits());
  std::unique_ptr<RedisConn> conn = pool.borrow();
  // ":1\r\n" (4 bytes, 80 ms) eighteen times: about 1.4 s in all.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(conn->queue({"SADD", "s", std::to_string(i)}).ok());
  ASSERT_TRUE(conn->flush().ok());
  Error last;
  int answered = 0;
  for (int i = 0; i < 18 && last.ok(); ++i) {
    int64_t n = 0;
    last = replyCount(conn->nextReply(), "sadd", &n);
    if (last.ok()) ++answered;
  }
  EXPECT_EQ(last.message(), "redis: i/o timeout: reply not complete within 1s");
  EXPECT_GT(answered, 5);
  EXPECT_LT(answered, 18);
}

// The AUTH of a new connection is held to the connect limit from the dial
// in the same way: "+OK" at 300 ms a byte takes 1.5 s, each byte well within
// a second.
TEST_F(RedisTrickle, ASetUpMustBeDoneWithinTheConnectLimit) {
  test::RedisServer locked({"--requirepass", "pw"});
  TrickleProxy proxy(locked.port(), TrickleProxy::Mode::TrickleAll, 300ms);
  RedisPoolSettings limits;
  limits.connectTimeoutMs = 1000;
  RedisPool pool("redis://:pw@" + proxy.address(), limits);
  const auto start = Clock::now();
  const Error failure = pool.borrow()->failure();
  EXPECT_EQ(failure.message(), "redis: i/o timeout: reply not complete within 1s");
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(pool.openCount(), 0);
}

// shutDown ends a wait on a silent socket at once, with its own text, and
// refuses every later borrow without a dial.
TEST_F(RedisTrickle, ShutDownEndsEveryWaitAndRefusesWhatFollows) {
  test::SilentProxy silent(server_->port(), test::SilentProxy::Start::Forwarding);
  RedisPool pool(silent.address());  // the run's own limits: 60 s of silence
  std::unique_ptr<RedisConn> waiting = pool.borrow();
  std::unique_ptr<RedisConn> idleBorrowed = pool.borrow();
  ASSERT_TRUE(waiting->command({"PING"}).err.ok());
  ASSERT_TRUE(idleBorrowed->command({"PING"}).err.ok());
  silent.goSilent();

  const std::string why = "redis: stop not honoured within 15s: connection shut down";
  std::thread stopper([&pool, why] {
    std::this_thread::sleep_for(300ms);
    pool.shutDown(why);
  });
  const auto start = Clock::now();
  const Error err = waiting->command({"spop", "llindex"}).err;
  const double took = secondsSince(start);
  stopper.join();
  EXPECT_EQ(err.message(), why);
  EXPECT_TRUE(isConnectionError(err));
  EXPECT_LT(took, 5.0);

  // A borrowed connection not waiting fails at its next command, and a
  // borrow gets the same failure without dialling.
  EXPECT_EQ(idleBorrowed->command({"PING"}).err.message(), why);
  const int accepted = silent.accepted();
  EXPECT_EQ(pool.borrow()->failure().message(), why);
  EXPECT_EQ(silent.accepted(), accepted);
  EXPECT_EQ(pool.openCount(), 0);
}

}  // namespace
}  // namespace vardek
