// A pool's links over TLS to redis-server on a TLS port: an idle link is
// handed out again while the server keeps it (a session's own records on
// the socket are no data) and not once the server dropped it; a server that
// goes silent fails a command at the I/O limit and a handshake at the
// connect limit; the pool's shutdown ends a command waiting on it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "stores/redis.h"
#include "stores/redis_reply.h"
#include "support/certificates.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

// The run driver ignores SIGPIPE for the whole process; so does this
// program (OpenSSL sends an alert on a socket that was shut down).
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using Clock = std::chrono::steady_clock;

class RedisTlsLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::Certificates();
    server_ =
        new test::TlsRedisServer(certs_->serverCert(), certs_->serverKey(), certs_->ca(), false);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
  }
  void TearDown() override { ::kill(server_->pid(), SIGCONT); }

  static std::string address() {
    return "rediss://localhost:" + std::to_string(server_->port()) + "?tlsCAFile=" + certs_->ca();
  }
  static RedisPoolSettings shortLimits() {
    RedisPoolSettings s;
    s.connectTimeoutMs = 1000;
    s.ioTimeoutMs = 1000;
    return s;
  }
  // The server's id of the connection a borrow gives.
  static int64_t clientId(RedisPool& pool) {
    auto conn = pool.borrow();
    int64_t id = -1;
    EXPECT_TRUE(replyInteger(conn->command({"CLIENT", "ID"}), &id).ok())
        << conn->failure().message();
    return id;
  }

  static inline test::Certificates* certs_ = nullptr;
  static inline test::TlsRedisServer* server_ = nullptr;
};

TEST_F(RedisTlsLink, AnIdleLinkIsReusedUntilTheServerDropsIt) {
  RedisPool pool(address());
  const int64_t first = clientId(pool);
  EXPECT_EQ(clientId(pool), first);
  test::RedisClient admin(server_->socket());
  EXPECT_EQ(admin.cmd({"CLIENT", "KILL", "ID", std::to_string(first)}), "1");
  // Well under the idleness after which a reused link is PINGed: only the
  // test without a round trip can see the drop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t second = clientId(pool);
  EXPECT_NE(second, first);
  EXPECT_GT(second, 0);
  EXPECT_EQ(pool.openCount(), 1);
}

TEST_F(RedisTlsLink, ASilentServerFailsCommandAndHandshakeWithinTheirLimits) {
  RedisPool pool(address(), shortLimits());
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->command({"PING"}).err.ok()) << conn->failure().message();
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  auto start = Clock::now();
  EXPECT_EQ(conn->command({"PING"}).err.message(), "redis: i/o timeout: no progress within 1s");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  RedisPool fresh(address(), shortLimits());
  start = Clock::now();
  auto dialled = fresh.borrow();
  EXPECT_EQ(dialled->failure().message(),
            "dial tls localhost:" + std::to_string(server_->port()) +
                ": no TLS handshake within the connect limit (a plain Redis port never answers "
                "one)");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(RedisTlsLink, AShutDownEndsACommandWaitingOnTheLink) {
  RedisPool pool(address());
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->command({"PING"}).err.ok()) << conn->failure().message();
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  std::thread stopper([&pool] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pool.shutDown("redis: stop not honoured in time");
  });
  const auto start = Clock::now();
  const Error e = conn->command({"PING"}).err;
  stopper.join();
  EXPECT_EQ(e.message(), "redis: stop not honoured in time");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vardek
