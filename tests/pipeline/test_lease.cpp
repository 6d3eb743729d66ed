// The lease renewer against a real redis-server: held leases outlive their
// first lifetime, dropped ones run out, and a lease that another copy took or
// that Redis could not renew is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/counter.h"
#include "pipeline/lease.h"
#include "stores/dbs.h"
#include "stores/redis.h"
#include "stores/redis_lease.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short enough for a test; the option refuses it, the renewer does not.
constexpr Duration kLifetime = 900ms;
const std::string kToken = "host:1:test";

class Renewer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::RedisServer>();
    client_ = std::make_unique<test::RedisClient>(server_->address());
    dbs.rdb = std::make_shared<RedisPool>(server_->address());
    count.init(1);
    leases.start(kLifetime, kToken);
  }
  void TearDown() override {
    leases.stop();
    dbs.rdb->close();
    dbs.rdb.reset();
  }

  // Takes the lease at the server as a producer does and registers it.
  std::shared_ptr<Lease> acquire(const std::string& user) {
    std::unique_ptr<RedisConn> conn = dbs.rdb->borrow();
    const auto sentAt = Clock::now();
    LeaseAcquired got;
    EXPECT_FALSE(leaseAcquireReply(
        conn->command(leaseAcquireCommand(user, kToken, leases.millis(), "-1")), &got));
    EXPECT_TRUE(got.held);
    return leases.hold(user, sentAt);
  }

  std::unique_ptr<test::RedisServer> server_;
  std::unique_ptr<test::RedisClient> client_;
};

TEST_F(Renewer, HeldLeaseOutlivesItsLifetimeAndADroppedOneRunsOut) {
  std::shared_ptr<Lease> kept = acquire("kept");
  std::shared_ptr<Lease> dropped = acquire("dropped");
  leases.drop(dropped);
  EXPECT_EQ(leases.heldCount(), 1u);

  std::this_thread::sleep_for(kLifetime * 3);
  EXPECT_EQ(client_->cmd({"GET", "vardek:lease:kept"}), kToken);
  EXPECT_GT(std::stoll(client_->cmd({"PTTL", "vardek:lease:kept"})), 0);
  EXPECT_FALSE(kept->lost());
  EXPECT_EQ(client_->cmd({"EXISTS", "vardek:lease:dropped"}), "0");
  EXPECT_EQ(count.GetFailure(), "");
}

TEST_F(Renewer, LeaseTakenByAnotherCopyIsLost) {
  std::shared_ptr<Lease> lease = acquire("alice");
  // Our lease ran out and another copy took it.
  client_->cmd({"SET", "vardek:lease:alice", "other:2:x", "PX", "60000"});
  // Found by a renewal, before the lease's own clock would run out.
  const auto until = Clock::now() + kLifetime * 2 / 3;
  while (!lease->lost() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(lease->lost());
  EXPECT_EQ(client_->cmd({"GET", "vardek:lease:alice"}), "other:2:x") << "never taken back";
  EXPECT_EQ(count.GetFailure(), "") << "another holder is no failure of the run";
}

TEST_F(Renewer, RedisGoneLosesEveryLeaseAndFailsTheRun) {
  std::shared_ptr<Lease> a = acquire("a");
  std::shared_ptr<Lease> b = acquire("b");
  server_->stop();
  const auto until = Clock::now() + kLifetime * 2 / 3;
  while (!(a->lost() && b->lost()) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a->lost());
  EXPECT_TRUE(b->lost());
  EXPECT_NE(count.GetFailure(), "");
}

TEST(Lease, RunsOutByItsOwnClockWithoutARenewal) {
  Lease lease("u", Clock::now() + 50ms);
  EXPECT_FALSE(lease.lost());
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(lease.lost());
}

}  // namespace
}  // namespace vardek
