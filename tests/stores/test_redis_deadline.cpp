// The connect limit and the I/O deadline of the Redis pool, against peers
// that go silent without closing anything: a port whose connect never
// completes, and a proxy in front of a real redis-server that accepts and
// says nothing from the start or stops forwarding after a reply.
//
// Each case waits for a limit of 10 or 60 s, so the cases of the table run
// at the same time, each with its own peer and pool, and are checked once
// all have ended. The bounds are generous for a loaded machine; the lower
// bound shows that the limit, not some other failure, ended the step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stores/redis.h"
#include "support/servers.h"
#include "support/signals.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

// The run driver ignores SIGPIPE for the whole process; so does this program.
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using Clock = std::chrono::steady_clock;
using test::HangingListener;
using test::SilentProxy;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Peer {
  Hanging,     // the connect never completes
  SilentFrom,  // a proxy that accepts and never forwards
  GoesSilent,  // a proxy that answers one PING and then stops forwarding
  SilentAuth,  // a proxy that accepts and never forwards, with a password to send
};

// The step that meets the silence. For a proxy, conn is already borrowed
// (and has had its PING answered when the proxy goes silent after it).
using Step = std::function<Error(RedisPool&, std::unique_ptr<RedisConn>&)>;

struct Case {
  std::string name;
  Peer peer;
  Step step;
  double atLeast, below;  // seconds the step may take
};

struct Outcome {
  std::string address;  // of the peer
  Error err;            // of the step
  double seconds = -1;  // the step's time
  Error later;          // of a PING on the same connection afterwards
  double laterSeconds = -1;
  Error failure;  // the connection's recorded failure
  int64_t openAfter = -1;
};

Outcome runCase(const Case& c, int serverPort) {
  Outcome out;
  std::unique_ptr<HangingListener> hanging;
  std::unique_ptr<SilentProxy> proxy;
  if (c.peer == Peer::Hanging) {
    hanging = std::make_unique<HangingListener>();
    out.address = hanging->address();
  } else {
    proxy = std::make_unique<SilentProxy>(serverPort, c.peer == Peer::GoesSilent
                                                          ? SilentProxy::Start::Forwarding
                                                          : SilentProxy::Start::Silent);
    out.address = proxy->address();
  }
  RedisPool pool(c.peer == Peer::SilentAuth ? "redis://:pw@" + out.address : out.address);
  std::unique_ptr<RedisConn> conn;
  if (proxy && c.peer != Peer::SilentAuth) {
    conn = pool.borrow();
    EXPECT_TRUE(conn->failure().ok()) << c.name << ": " << conn->failure().message();
  }
  if (c.peer == Peer::GoesSilent) {
    std::string pong;
    EXPECT_TRUE(replyText(conn->command({"PING"}), &pong).ok()) << c.name;
    EXPECT_EQ(pong, "PONG") << c.name;
    proxy->goSilent();
  }
  auto start = Clock::now();
  out.err = c.step(pool, conn);
  out.seconds = secondsSince(start);
  start = Clock::now();
  out.later = conn->command({"PING"}).err;
  out.laterSeconds = secondsSince(start);
  out.failure = conn->failure();
  out.openAfter = pool.openCount();
  return out;
}

TEST(RedisDeadline, SilentPeerFailsTheConnectionWithinTheLimit) {
  test::RedisServer server;
  const double connectLimit = RedisPoolSettings::kConnectTimeoutMs / 1000.0;
  const double ioLimit = RedisPoolSettings::kIoTimeoutMs / 1000.0;
  const std::vector<Case> cases = {
      {"dial: the connect never completes", Peer::Hanging,
       [](RedisPool& pool, std::unique_ptr<RedisConn>& conn) {
         conn = pool.borrow();
         return conn->failure();
       },
       connectLimit - 1, connectLimit + 10},
      // The AUTH (and SELECT) of a new connection run under the connect
      // limit, and their silence is silence like any other.
      {"dial: silent during AUTH", Peer::SilentAuth,
       [](RedisPool& pool, std::unique_ptr<RedisConn>& conn) {
         conn = pool.borrow();
         const auto start = Clock::now();
         EXPECT_EQ(pool.borrow()->failure().message(), conn->failure().message());
         EXPECT_LT(secondsSince(start), 1.0);
         return conn->failure();
       },
       connectLimit - 1, connectLimit + 10},
      {"command: silent from the start", Peer::SilentFrom,
       [](RedisPool&, std::unique_ptr<RedisConn>& conn) {
         return conn->command({"spop", "llindex"}).err;
       },
       ioLimit - 5, ioLimit + 30},
      {"command: silent after a reply", Peer::GoesSilent,
       [](RedisPool&, std::unique_ptr<RedisConn>& conn) {
         return conn->command({"lrange", "user", "1", "-1"}).err;
       },
       ioLimit - 5, ioLimit + 30},
      // The remover's way: the commands are written at once, their replies
      // never come.
      {"queued commands: reading their replies", Peer::GoesSilent,
       [](RedisPool&, std::unique_ptr<RedisConn>& conn) {
         EXPECT_TRUE(conn->queue({"lrem", "user", "1", "imap:1:a"}).ok());
         EXPECT_TRUE(conn->queue({"expire", "user", "42075000"}).ok());
         if (Error e = conn->flush(); !e.ok()) return e;
         return conn->discardReplies();
       },
       ioLimit - 5, ioLimit + 30},
      // Connections that wait on one another (a producer handing a user to
      // the remover that sits out a deadline) must not sit out their
      // deadlines one after the other: once one passed, another connection
      // of the pool fails at its next command, and a new borrow at once.
      {"another connection: after a deadline passed", Peer::GoesSilent,
       [](RedisPool& pool, std::unique_ptr<RedisConn>& conn) {
         std::unique_ptr<RedisConn> other = pool.borrow();
         EXPECT_TRUE(other->failure().ok()) << other->failure().message();
         const Error first = conn->command({"spop", "llindex"}).err;
         EXPECT_EQ(first.message(), "redis: i/o timeout: no progress within 60s");
         const auto start = Clock::now();
         const Error fresh = pool.borrow()->failure();
         EXPECT_EQ(fresh.message(), first.message());
         EXPECT_TRUE(isConnectionError(fresh));
         const Error err = other->command({"spop", "llindex"}).err;
         EXPECT_LT(secondsSince(start), 1.0);
         EXPECT_EQ(other->failure().message(), first.message());
         return err;
       },
       ioLimit - 5, ioLimit + 30},
      // More than the socket buffers on both sides of the proxy hold, so the
      // write itself stalls once the buffers are full: one deadline, not one
      // per partial write.
      {"flush: a write that the peer does not take", Peer::GoesSilent,
       [](RedisPool&, std::unique_ptr<RedisConn>& conn) {
         EXPECT_TRUE(conn->queue({"SET", "big", std::string(64 << 20, 'x')}).ok());
         return conn->flush();
       },
       ioLimit - 5, ioLimit + 30},
  };

  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = runCase(cases[i], server.port()); });
  }
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    std::printf("[ measured ] %s: failed after %.1f s\n", c.name.c_str(), o.seconds);
    ASSERT_FALSE(o.err.ok()) << "the step did not fail";
    EXPECT_TRUE(isConnectionError(o.err)) << o.err.message();
    // A deadline passed is the silence that fails the whole pool; a connect
    // that never completes is a dial error like a refused one.
    EXPECT_EQ(isSilence(o.err), c.peer != Peer::Hanging) << o.err.message();
    if (c.peer == Peer::Hanging) {
      EXPECT_EQ(o.err.message().rfind("dial tcp " + o.address + ": ", 0), 0u) << o.err.message();
    } else if (c.peer == Peer::SilentAuth) {
      EXPECT_EQ(o.err.message(), "redis: i/o timeout: no progress within 10s");
    } else {
      EXPECT_EQ(o.err.message(), "redis: i/o timeout: no progress within 60s");
    }
    EXPECT_GE(o.seconds, c.atLeast);
    EXPECT_LT(o.seconds, c.below);
    // The first error stays the connection's, at once and without a new dial.
    EXPECT_EQ(o.failure.message(), o.err.message());
    EXPECT_EQ(o.later.message(), o.err.message());
    EXPECT_LT(o.laterSeconds, 1.0);
    EXPECT_EQ(o.openAfter, 0) << "the failed connection still counts as open";
  }
}

}  // namespace
}  // namespace vardek
