// The lease renewer against a real redis-server: held leases outlive their
// first lifetime, dropped ones run out, and a lease that another copy took or
// that Redis could not renew is lost. Then the workers with leases against
// real Redis and FerretDB: a user whose pass outlasts the lease's first
// lifetime is never read by a second holder, a lost lease cuts its user, and
// a run leaves no lease key behind; without a lifetime no script runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "base/logger.h"
#include "base/timefmt.h"
#include "pipeline/context.h"
#include "pipeline/popped.h"
#include "pipeline/worker_run.h"
#include "stores/redis.h"
#include "stores/redis_lease.h"
#include "stores/redis_popped.h"
#include "support/context.h"
#include "support/e2e.h"
#include "support/entries.h"
#include "support/hostile.h"
#include "support/servers.h"
#include "support/signals.h"

// libmongoc's reference counts are invisible to ThreadSanitizer (see
// test_workers.cpp); only races inside libmongoc or libbson are suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so\nrace:libbson-1.0.so\n";
}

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
    ctx_ = test::runContext(1, std::make_shared<RedisPool>(server_->address()));
    ctx_->leases.start(kLifetime, kToken, ctx_->rdb);
  }
  void TearDown() override {
    ctx_->leases.stop();
    ctx_->rdb->close();
  }

  // Takes the lease at the server as a producer does and registers it.
  std::shared_ptr<Lease> acquire(const std::string& user) {
    std::unique_ptr<RedisConn> conn = ctx_->rdb->borrow();
    const auto sentAt = Clock::now();
    bool held = false;
    EXPECT_TRUE(
        leaseAcquireReply(
            runLeaseScript(*conn, leaseAcquireCommand(user, kToken, ctx_->leases.millis())), &held)
            .ok());
    EXPECT_TRUE(held);
    return ctx_->leases.hold(user, sentAt);
  }

  std::unique_ptr<test::RedisServer> server_;
  std::unique_ptr<test::RedisClient> client_;
  std::shared_ptr<RunContext> ctx_;
};

TEST_F(Renewer, HeldLeaseOutlivesItsLifetimeAndADroppedOneRunsOut) {
  std::shared_ptr<Lease> kept = acquire("kept");
  std::shared_ptr<Lease> dropped = acquire("dropped");
  ctx_->leases.drop(dropped);
  EXPECT_EQ(ctx_->leases.heldCount(), 1u);

  std::this_thread::sleep_for(kLifetime * 3);
  EXPECT_EQ(client_->cmd({"GET", "vardek:lease:kept"}), kToken);
  EXPECT_GT(std::stoll(client_->cmd({"PTTL", "vardek:lease:kept"})), 0);
  EXPECT_FALSE(kept->lost());
  EXPECT_EQ(client_->cmd({"EXISTS", "vardek:lease:dropped"}), "0");
  EXPECT_EQ(ctx_->health.failure(), "");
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
  EXPECT_EQ(ctx_->health.failure(), "") << "another holder is no failure of the run";
}

TEST_F(Renewer, RedisGoneLosesEveryLeaseAndFailsTheRun) {
  std::shared_ptr<Lease> a = acquire("a");
  std::shared_ptr<Lease> b = acquire("b");
  server_->stop();
  const auto until = Clock::now() + kLifetime * 2 / 3;
  while (!(a->lost() && b->lost()) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a->lost());
  EXPECT_TRUE(b->lost());
  EXPECT_NE(ctx_->health.failure(), "");
}

// A lost lease is a warning in the journal as well as a log line: with
// standard error the journal, it gets a line there with "<4>".
TEST_F(Renewer, LostLeaseIsAWarningInTheJournal) {
  int errPipe[2];
  int logPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  ASSERT_EQ(::pipe(logPipe), 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(errPipe[1], STDERR_FILENO);
  struct stat st {};
  ::fstat(errPipe[1], &st);
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  detectJournal(id.c_str());
  setLogFd(logPipe[1]);
  std::shared_ptr<Lease> lease = acquire("alice");
  client_->cmd({"SET", "vardek:lease:alice", "other:2:x", "PX", "60000"});
  const auto until = Clock::now() + kLifetime * 2 / 3;
  while (!lease->lost() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  // The renewer marks the lease lost before it writes the line: joined
  // here, it has written it before the descriptors are taken back.
  ctx_->leases.stop();
  setLogFd(-1);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  detectJournal(nullptr);
  ::close(errPipe[1]);
  ::close(logPipe[1]);
  const auto drain = [](int fd) {
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return all;
  };
  const std::string journal = drain(errPipe[0]);
  const std::string log = drain(logPipe[0]);
  EXPECT_TRUE(lease->lost());
  EXPECT_TRUE(journal.starts_with("<4>Lease lost: ")) << journal;
  EXPECT_TRUE(journal.ends_with(" - alice\n")) << journal;
  EXPECT_NE(log.find(journal.substr(3)), std::string::npos) << log;
}

TEST(Lease, RunsOutByItsOwnClockWithoutARenewal) {
  Lease lease("u", Clock::now() + 50ms);
  EXPECT_FALSE(lease.lost());
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(lease.lost());
}

// The real server, each insert taking at least pause: a long user's pass.
class SlowMongo : public MongoHandle {
 public:
  SlowMongo(std::shared_ptr<MongoHandle> real, std::chrono::milliseconds pause)
      : real_(std::move(real)), pause_(pause) {}
  Error insert(const Collection& c, const MongoLogin& doc) override {
    std::this_thread::sleep_for(pause_);
    return real_->insert(real_->collection(c.database, c.name), doc);
  }

 private:
  std::shared_ptr<MongoHandle> real_;
  std::chrono::milliseconds pause_;
};

constexpr const char* kDb = "leased";
constexpr int kLongEntries = 60;

class LeasedWorkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new test::RedisServer();
    mongo_ = new test::MongoServer();
    ASSERT_TRUE(MongoHandle::dial(mongo_->uri(), &real_).ok());
  }
  static void TearDownTestSuite() {
    if (real_) real_->close();
    real_.reset();
    delete mongo_;
    delete redis_;
  }
  void SetUp() override {
    now_ = static_cast<int64_t>(std::time(nullptr)) - 60;
    settings_.month = monthKey(TimePoint(std::chrono::seconds(now_)));
    rc_ = std::make_unique<test::RedisClient>(redis_->address());
    rc_->cmd({"FLUSHALL"});
    mc_ = std::make_unique<test::MongoClient>(mongo_->uri());
    mc_->drop(kDb);
    rdb_ = std::make_shared<RedisPool>(redis_->address());
    mdb_ = real_;
  }
  void TearDown() override { rdb_->close(); }

  // A new context for a run of n indexes over this case's stores, kept in
  // ctx_ for the case's checks.
  std::shared_ptr<RunContext> newContext(int64_t n) {
    ctx_ = test::runContext(n, rdb_, mdb_, real_->collection(kDb, collectionName(settings_.month)),
                            settings_);
    return ctx_;
  }

  std::vector<std::string> entries(int n) {
    std::vector<std::string> out;
    for (int e = 0; e < n; ++e) {
      out.push_back(test::entry("imap", now_, "10.0.0." + std::to_string(e)));
    }
    return out;
  }
  size_t stored() { return mc_->find(kDb, collectionName(settings_.month)).size(); }
  int64_t calls(const std::string& command) {
    const std::string info = rc_->cmd({"INFO", "commandstats"});
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = info.find(field);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()));
  }

  static inline test::RedisServer* redis_ = nullptr;
  static inline test::MongoServer* mongo_ = nullptr;
  static inline std::shared_ptr<MongoHandle> real_;
  std::unique_ptr<test::RedisClient> rc_;
  std::unique_ptr<test::MongoClient> mc_;
  RunSettings settings_;
  int64_t now_ = 0;
  std::shared_ptr<RedisPool> rdb_;
  std::shared_ptr<MongoHandle> mdb_;
  std::shared_ptr<RunContext> ctx_;  // the last run's
};

// Scripts only with a lifetime, each by its digest, its text only after the
// server answered NOSCRIPT: also when the server forgets them between users
// (a SCRIPT FLUSH every millisecond), a clean run that stores every entry
// once and leaves no lease key.
TEST_F(LeasedWorkers, EveryUserStoredOnceNoLeaseKeyLeftAndScriptsByDigestOnlyWithALifetime) {
  struct Case {
    const char* name;
    Duration lease;
    bool flushScripts;  // all through the run
  };
  // A lifetime the run cannot outlast, so that no renewal adds its own
  // script to the count, however slow the machine.
  const Duration kNoRenewal = std::chrono::minutes(10);
  const Case cases[] = {{"no lease", Duration::zero(), false},
                        {"lease", kNoRenewal, false},
                        {"lease, scripts flushed between users", kNoRenewal, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rc_->cmd({"FLUSHALL"});
    rc_->cmd({"SCRIPT", "FLUSH"});
    mc_->drop(kDb);
    for (int u = 0; u < 40; ++u) test::seed(*rc_, "user" + std::to_string(u), entries(3));
    rc_->cmd({"CONFIG", "RESETSTAT"});
    settings_.lease = c.lease;
    std::atomic<bool> running{true};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
      test::RedisClient fc(redis_->address());
      while (c.flushScripts && running.load()) {
        fc.cmd({"SCRIPT", "FLUSH"});
        ++flushes;
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto started = Clock::now();
    {
      WorkerRun run(newContext(4));
      run.drainAndJoin();
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    running.store(false);
    flusher.join();
    EXPECT_EQ(stored(), 120u);
    EXPECT_EQ(ctx_->health.failure(), "");
    EXPECT_EQ(rc_->list({"KEYS", "vardek:*"}), std::vector<std::string>{});
    EXPECT_EQ(calls("lrem"), 120);
    // The users are popped in batches: a pop script per batch, and one
    // empty pop per index; the records of a batch written by one call, the
    // records cleared by one call per pop that carries them, and one more
    // at the end.
    const int64_t pops = calls("spop");
    EXPECT_LE(pops, (40 + kPopBatch - 1) / kPopBatch + 4) << "one pop per batch, never per user";
    EXPECT_GE(calls("zadd"), 1);
    EXPECT_LE(calls("zadd"), (40 + kPopBatch - 1) / kPopBatch) << "one call per batch";
    EXPECT_LE(calls("zrem"), pops + 1);
    // The records' recovery before the first pop and at most once a second
    // after: with leases, that of the lease's record too.
    const int64_t perRecovery = c.lease == Duration::zero() ? 1 : 2;
    const int64_t recoveries = calls("zrangebyscore") / perRecovery;
    EXPECT_GE(recoveries, 1);
    EXPECT_LE(recoveries, 1 + seconds) << "at most once a second, never per user";
    // At most one script clears the records after the last pop.
    const int64_t popScripts = pops + recoveries * perRecovery;
    if (c.lease == Duration::zero()) {
      // Without a lifetime no lease command goes out.
      EXPECT_EQ(calls("lrange"), 40);
      EXPECT_GE(calls("evalsha"), popScripts);
      EXPECT_LE(calls("evalsha"), popScripts + 1);
      EXPECT_EQ(calls("get") + calls("set") + calls("del") + calls("pexpire"), 0);
      continue;
    }
    // Per user a plain SET NX takes the free lease, and the release goes by
    // its digest; no user is contended here, so no acquire script runs.
    EXPECT_GE(calls("evalsha"), 40 + popScripts);
    EXPECT_LE(calls("evalsha"), 40 + popScripts + 1);
    EXPECT_EQ(calls("pttl"), 0) << "no acquire script";
    EXPECT_EQ(calls("set"), 40);
    EXPECT_EQ(calls("lrange"), 40) << "behind each SET NX";
    if (c.flushScripts) {
      EXPECT_GT(flushes.load(), 0);
      EXPECT_GT(calls("eval"), 0) << "no NOSCRIPT met: the flushes missed the run";
    } else {
      // The text at most once per worker and script: the release of each
      // of the 4 indexes, one pop, two recoveries and one clearing.
      EXPECT_GE(calls("eval"), 2);
      EXPECT_LE(calls("eval"), 4 + 1 + 2 + 1);
    }
  }
}

// A server that forgets the scripts while a user is stored (restarted, or a
// SCRIPT FLUSH) answers the release's digest with NOSCRIPT inside the
// remover's flush, after its LREMs and its EXPIRE have run: the release's
// text follows in a second flush, and the run is clean.
TEST_F(LeasedWorkers, NoScriptInsideTheRemoversFlushSendsTheReleaseAgain) {
  test::seed(*rc_, "long", entries(20));
  mdb_ = std::make_shared<SlowMongo>(real_, 20ms);
  settings_.lease = std::chrono::minutes(10);
  settings_.leaseToken = kToken;
  WorkerRun run(newContext(1));
  ASSERT_TRUE(test::waitFor([&] { return rc_->cmd({"GET", "vardek:lease:long"}) == kToken; }));
  // A pop of the user by another copy meanwhile, waiting on this lease: the
  // release owes it back.
  rc_->cmd({"ZADD", "vardek:again:{llindex}", "9999999999999", "long"});
  rc_->cmd({"SCRIPT", "FLUSH"});
  rc_->cmd({"CONFIG", "RESETSTAT"});
  run.drainAndJoin();

  EXPECT_EQ(ctx_->health.failure(), "");
  EXPECT_EQ(stored(), 20u);
  EXPECT_EQ(rc_->lrangeAll("long"), std::vector<std::string>{test::kHead});
  EXPECT_EQ(rc_->cmd({"EXISTS", "vardek:lease:long"}), "0") << "released";
  EXPECT_EQ(rc_->cmd({"SISMEMBER", "llindex", "long"}), "1") << "put back by the release";
  EXPECT_EQ(rc_->cmd({"EXISTS", "vardek:again:{llindex}"}), "0");
  // Each script by its digest, and its text once after the flush: the
  // release, and the pop, the two recoveries and the clearing of the
  // records when they run again.
  EXPECT_GE(calls("eval"), 1) << "the release's text";
  EXPECT_LE(calls("eval"), 5) << "each script's text once";
}

TEST_F(LeasedWorkers, LongUserOutlastingTheFirstLifetimeHasNoSecondReader) {
  // A lifetime longer than the others' here: the renewals, 1/3 of it
  // apart, must each come before it runs out while the whole suite loads
  // the machine.
  constexpr Duration kLongLifetime = 2s;
  test::seed(*rc_, "long", entries(kLongEntries));
  mdb_ = std::make_shared<SlowMongo>(real_, 90ms);  // about 5.4s for the user
  settings_.lease = kLongLifetime;
  settings_.leaseToken = kToken;
  WorkerRun run(newContext(1));

  // Another copy tries to take the user all through the pass.
  RedisPool other(redis_->address());
  std::unique_ptr<RedisConn> conn = other.borrow();
  ASSERT_TRUE(test::waitFor([&] { return rc_->cmd({"GET", "vardek:lease:long"}) == kToken; }));
  const auto start = Clock::now();
  int tries = 0;
  int secondReaders = 0;
  while (rc_->cmd({"EXISTS", "vardek:lease:long"}) == "1") {
    bool held = false;
    ASSERT_TRUE(leaseAcquireReply(
                    runLeaseScript(*conn, leaseAcquireCommand("long", "other:2:x", "60000")), &held)
                    .ok());
    ++tries;
    if (held) {
      ++secondReaders;
      LeaseReleased how{};
      EXPECT_TRUE(leaseReleaseReply(
                      runLeaseScript(*conn, leaseReleaseCommand(*conn, "long", "other:2:x")), &how)
                      .ok());
    }
    std::this_thread::sleep_for(30ms);
  }
  const auto held = Clock::now() - start;
  run.drainAndJoin();

  EXPECT_GT(held, kLongLifetime * 2) << "the pass did not outlast the lease's first lifetime";
  EXPECT_GT(tries, 10);
  EXPECT_EQ(secondReaders, 0);
  EXPECT_EQ(stored(), static_cast<size_t>(kLongEntries));
  EXPECT_EQ(rc_->lrangeAll("long"), std::vector<std::string>{test::kHead});
  EXPECT_EQ(ctx_->health.failure(), "");
  // The other copy's pops were promised a re-add: the release made it.
  EXPECT_EQ(rc_->cmd({"SISMEMBER", "llindex", "long"}), "1");
  EXPECT_EQ(rc_->list({"KEYS", "vardek:*"}), std::vector<std::string>{});
}

TEST_F(LeasedWorkers, LostLeaseCutsTheUserAndPutsItBack) {
  test::seed(*rc_, "long", entries(kLongEntries));
  mdb_ = std::make_shared<SlowMongo>(real_, 50ms);
  settings_.lease = kLifetime;
  settings_.leaseToken = kToken;
  WorkerRun run(newContext(1));
  ASSERT_TRUE(test::waitFor([&] { return rc_->cmd({"GET", "vardek:lease:long"}) == kToken; }));
  // Our lease ran out at the server and another copy took it.
  rc_->cmd({"SET", "vardek:lease:long", "other:2:x", "PX", "60000"});
  run.drainAndJoin();

  const size_t n = stored();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, static_cast<size_t>(kLongEntries) / 2) << "cut at the next renewal";
  EXPECT_EQ(rc_->lrangeAll("long").size(), kLongEntries - n + 1)
      << "stored ones removed, none lost";
  EXPECT_EQ(rc_->cmd({"SISMEMBER", "llindex", "long"}), "1");
  EXPECT_EQ(rc_->cmd({"GET", "vardek:lease:long"}), "other:2:x") << "another's lease is left alone";
  EXPECT_EQ(ctx_->count.snapshot().log, static_cast<int64_t>(n));
}

// A user popped by two workers of this process while the first asks for its
// lease, which another copy holds: the second pop left the name to the first
// worker's pass, so that pass puts it back into llindex when it ends, though
// it read nothing. The order of the replies is the fault here, which a real
// server cannot be made to keep: a server of the test's own answers the
// second pop only once the acquire has arrived, and the acquire (held by
// another copy) only once the second worker has gone on to its next pop.
TEST_F(LeasedWorkers, UserPoppedTwiceWhileHeldByAnotherCopyIsPutBack) {
  Mutex mu;
  CondVar changed;
  int pops = 0;
  bool acquireSent = false;
  std::vector<std::vector<std::string>> adds;
  auto lower = [](std::string w) {
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  };
  // The batch pop's script, by its digest.
  const std::string popSha = popBatchCommand("t", Duration::zero(), 1, {})[1];
  test::RespHandled fake([&](const std::vector<std::string>& cmd) -> std::string {
    const std::string name = lower(cmd[0]);
    MutexLock lock(mu);
    const bool script = name == "evalsha" || name == "eval";
    if (name == "evalsha" && cmd[1] == popSha) {
      ++pops;
      changed.notifyAll();
      if (pops == 1) return "*1\r\n$1\r\nu\r\n";
      if (pops > 2) return "*0\r\n";
      while (!acquireSent) changed.wait(lock);
      return "*1\r\n$1\r\nu\r\n";
    }
    if (name == "set") return "$-1\r\n";  // the lease key is there: the script decides
    if (script && cmd.size() > 3 && cmd[3] == "vardek:lease:u") {
      acquireSent = true;
      changed.notifyAll();
      while (pops < 3) changed.wait(lock);
      return ":0\r\n";  // held by another copy
    }
    if (name == "lrange") return "*0\r\n";
    if (script) return "*0\r\n";  // the recoveries, the clearing: nothing due
    if (name == "sadd") {
      adds.push_back(cmd);
      return ":1\r\n";
    }
    if (name == "ping") return "+PONG\r\n";
    return "-ERR unexpected command " + name + "\r\n";
  });
  rdb_ = std::make_shared<RedisPool>(fake.address());
  settings_.lease = std::chrono::minutes(10);
  settings_.leaseToken = kToken;
  {
    WorkerRun run(newContext(2));
    run.drainAndJoin();
  }
  EXPECT_EQ(ctx_->health.failure(), "");
  EXPECT_EQ(ctx_->count.snapshot().user, 0) << "neither pop handed the user on";
  MutexLock lock(mu);
  EXPECT_GE(pops, 3);
  EXPECT_EQ(adds, (std::vector<std::vector<std::string>>{{"sadd", "llindex", "u"}}));
}

}  // namespace
}  // namespace vardek
