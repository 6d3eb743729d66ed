#include "support/silent.h"

#include <fmt/format.h>

#include "pipeline/popped.h"

namespace vardek::test::faults {

void SilentRedis::runSilent(Silence silence, StopBy stopBy) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  Workload w;
  w.addMany("user", kUsers, kEntries, nowSeconds() - 60);
  w.seed(redisServer().address());

  std::unique_ptr<HangingListener> hanging;
  std::unique_ptr<SilentProxy> proxy;
  std::string address;
  if (silence == Silence::AtDial) {
    hanging = std::make_unique<HangingListener>();
    address = hanging->address();
  } else {
    proxy = std::make_unique<SilentProxy>(
        redisServer().port(), silence == Silence::FromStart ? SilentProxy::Start::Silent
                                                            : SilentProxy::Start::Forwarding);
    address = proxy->address();
  }

  // The limit of the silent step, in seconds, and how early the run may end
  // before it: the kernel's timer may end a little early, and a MidRun
  // command's last progress may come just before the silence is seen.
  const bool atDial = silence == Silence::AtDial;
  const double limit = (atDial ? kTestRedisConnectMs : kTestRedisIoMs) / 1000.0;
  const double early = atDial ? 0.5 : 1;
  // Within the limit plus the drain, counted from the moment the path went
  // silent (the work before it depends on the machine's load); generous
  // for a loaded machine, and short of the next larger limit (10 s for the
  // connect, 60 s for a read).
  const double endBound = limit + 5;

  Home home(true, true, kTestLimitsBinary);
  std::vector<std::string> args = storeArgs();
  args[1] = address;  // -r through the silent peer
  args = with(args, {"-c", std::to_string(kWorkers)});
  if (stopBy == StopBy::Timeout) args = with(args, {"-T", atDial ? "1s" : "3s"});
  Command cmd = runCommand(home, args);
  cmd.timeout = std::chrono::seconds(100);

  const auto start = Clock::now();
  Background job(cmd);
  ASSERT_TRUE(job.started());
  double silentAt = 0;
  if (silence == Silence::MidRun) {
    RedisClient watch(redisServer().address());
    ASSERT_TRUE(waitFor([&] { return scard(watch) <= kUsers - 5 * kWorkers; }));
    proxy->goSilent();
    silentAt = since(start);
    // The path went silent before any stop request.
    ASSERT_EQ(countOf(home.log(), "EXIT"), 0u);
  }
  double stopAt = 0;
  if (stopBy == StopBy::Sigterm) {
    std::this_thread::sleep_for(std::chrono::seconds(atDial ? 1 : 2));
    job.signal(SIGTERM);
    stopAt = since(start);
  }
  Result r = job.wait();
  const double endedAt = since(start);

  ASSERT_EQ(r.startError, "");
  ASSERT_FALSE(r.timedOut) << "the run did not end within " << cmd.timeout.count() << " ms";
  EXPECT_EQ(r.signal, 0);
  // Ended by the limit of the silent step, not earlier, and not much later;
  // a stop that came before that limit is not honoured while the workers
  // wait, and its grace period ends their waits instead, before the
  // deadline.
  const bool graced = silence == Silence::MidRun && stopBy != StopBy::None;
  const double grace = kTestStopGraceMs / 1000.0;
  if (graced) {
    const double stopTime = stopBy == StopBy::Timeout ? 3 : stopAt;
    EXPECT_GE(endedAt, stopTime + grace - 0.5);
    EXPECT_LT(endedAt, stopTime + grace + 5);
  } else {
    EXPECT_GE(endedAt, silentAt + limit - early);
    EXPECT_LT(endedAt - silentAt, endBound);
  }
  EXPECT_FALSE(fileExists(home.pidFile()));

  // A failed run: its own status and the first Redis error on stderr and
  // in the log.
  EXPECT_EQ(r.status, 254);
  const std::string timeoutText =
      graced ? fmt::format("redis: stop not honoured within {}s: connection shut down",
                           kTestStopGraceMs / 1000)
             : fmt::format("redis: i/o timeout: no progress within {}s", kTestRedisIoMs / 1000);
  if (atDial) {
    EXPECT_TRUE(r.err.starts_with("Redis error: dial tcp " + address + ": ")) << r.err;
    EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  } else {
    EXPECT_EQ(r.err, "Redis error: " + timeoutText + "\n");
  }
  const std::string log = home.log();
  if (!r.err.empty()) {
    EXPECT_EQ(countOf(maskTimes(log), "<T> " + r.err), 1u) << log;
  }
  // One stop request names the cause: the silence itself, which failed the
  // run's health, or the stop that came first. A producer that had not seen
  // the stop yet ended at its own failed pop; with users still queued from
  // the last batch, the failure may meet a read first.
  EXPECT_EQ(countOf(log, "Stop requested: "), 1u) << log;
  if (stopBy == StopBy::None) {
    EXPECT_EQ(countOf(log, "Stop requested: Redis failed\n"), 1u) << log;
    const std::string ended = atDial ? "LLINDEX empty: dial tcp " + address + ": "
                                     : "LLINDEX empty: " + timeoutText + "\n";
    const std::string read = "LRANGE: " + timeoutText + " - ";
    EXPECT_GE(countOf(log, ended) + (atDial ? 0 : countOf(log, read)), 1u) << log;
    EXPECT_LE(countOf(log, ended), static_cast<size_t>(kWorkers)) << log;
  }
  // Each request writes the EXIT line of every index.
  const size_t exits = countOf(r.out, "EXIT  0\n");
  EXPECT_GE(exits, 1u) << r.out;
  for (int i = 1; i < kWorkers; ++i) {
    EXPECT_EQ(countOf(r.out, "EXIT  " + std::to_string(i) + "\n"), exits) << r.out;
  }
  StopCounts stop;
  ASSERT_TRUE(lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0);
  // Only what an "lrem" reply confirmed counts as removed.
  EXPECT_LE(stop.rem, stop.login);

  // Nothing lost, entry by entry.
  Audit a = auditSettled(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  expectLeftOutNamed(a, log);
  EXPECT_EQ(total(a.duplicates), 0);
  EXPECT_EQ(a.stored, stop.login);
  if (silence != Silence::MidRun) {
    // Redis never saw a command of the run.
    EXPECT_EQ(stop.user, 0);
    EXPECT_EQ(a.popped.size(), 0u);
    EXPECT_EQ(a.listed, w.wellFormed());
  } else {
    // Users were in flight when the path went silent: their removers'
    // "lrem" and "expire" never arrived. At most three per worker.
    const std::set<std::string> unfinished = expectOnlyInFlightUnfinished(a, w, kWorkers);
    EXPECT_GE(unfinished.size(), 1u);
    EXPECT_GE(a.popped.size(), static_cast<size_t>(5 * kWorkers));
    // Besides the users handed on: the queue of users popped and not
    // started, and the batches of pops whose reply never came back.
    EXPECT_LE(stop.user, static_cast<int64_t>(a.popped.size()));
    EXPECT_LE(static_cast<int64_t>(a.popped.size()), stop.user + (kWorkers + 1) * kPopBatch);
  }

  std::printf(
      "[ measured ] %s: ended after %.2f s (silent after %.2f s, SIGTERM after %.2f s); "
      "%zu users popped, %zu finished, %zu left out\n",
      ::testing::UnitTest::GetInstance()->current_test_info()->name(), endedAt, silentAt, stopAt,
      a.popped.size(), a.finished.size(), a.leftOut.size());

  // Redis back, reached directly: the users left out go back into llindex
  // and a later run completes the work; only entries whose "lrem" was lost
  // are stored twice.
  {
    RedisClient client(redisServer().address());
    for (const std::string& u : a.leftOut) client.cmd({"SADD", "llindex", u});
  }
  Home again;
  Command cmd2 = runCommand(again, with(storeArgs(), {"-c", std::to_string(kWorkers)}));
  cmd2.timeout = std::chrono::seconds(100);
  Result r2 = test::run(cmd2);
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(r2.err, "");
  StopCounts stop2;
  ASSERT_TRUE(lastStop(r2.out, &stop2)) << r2.out;
  EXPECT_EQ(stop2.errors, 0);
  Audit done = auditSettled(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(done.finished.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(names(keys(done.duplicates)), names(a.storedAndListed));
  EXPECT_EQ(total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
  EXPECT_EQ(done.stored, w.wellFormed() + total(done.duplicates));
}

}  // namespace vardek::test::faults
