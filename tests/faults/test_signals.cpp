// Stop requests during heavy work with eight workers: SIGTERM, SIGINT,
// SIGHUP, a second signal while the run drains, and the run timeout; SIGUSR1
// and SIGUSR2 during the run end nothing. Each stopped run must finish or cut
// every user already handed out (a cut user's stored entries leave its list,
// the rest stay, and the user is back in llindex), leave every other user
// untouched in llindex, and report totals that match what the stores hold; a
// second run then completes the work without storing anything twice.
#include <signal.h>

#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 8;
constexpr int kUsers = 150;
constexpr int kEntries = 20;

using Signals = f::FaultTest;

// The lines of a run with eight workers stopped once: per index one EXIT
// line and one Done line, EXIT i before Done i, Done in index order; then the
// fixed tail. The log has the EXIT lines exactly once each.
void expectStopLines(const std::string& out, const std::string& log) {
  std::vector<std::string> lines = test::splitLines(out);
  ASSERT_EQ(lines.size(), 1u + 2 * kWorkers + 1 + kWorkers + 1) << out;
  EXPECT_TRUE(lines[0].starts_with("Start: {")) << lines[0];
  size_t lastDone = 0;
  for (int i = 0; i < kWorkers; ++i) {
    const std::string exitLine = "EXIT  " + std::to_string(i) + "\n";
    const std::string doneLine = "Done " + std::to_string(i) + "\n";
    auto exitAt = std::find(lines.begin(), lines.end(), exitLine) - lines.begin();
    auto doneAt = std::find(lines.begin(), lines.end(), doneLine) - lines.begin();
    EXPECT_EQ(test::countOf(out, exitLine), 1u) << out;
    EXPECT_LT(exitAt, doneAt) << out;
    EXPECT_GT(static_cast<size_t>(doneAt), lastDone) << out;
    lastDone = static_cast<size_t>(doneAt);
    EXPECT_EQ(test::countOf(log, exitLine), 1u) << log;
  }
  EXPECT_EQ(lines[1 + 2 * kWorkers], "Waiting WG\n");
  EXPECT_EQ(test::countOf(log, "LLINDEX empty"), 0u);
  EXPECT_EQ(test::countOf(log, "Insert error"), 0u);
}

TEST_F(Signals, StopDuringHeavyWorkDrainsAndLosesNothing) {
  struct Case {
    std::string name;
    int first;   // 0: the run timeout stops the run
    int second;  // 0: none
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGHUP", SIGHUP, 0},
      {"SIGINT, then SIGINT while draining", SIGINT, SIGINT},
      {"SIGTERM, then SIGINT while draining", SIGTERM, SIGINT},
      {"run timeout 1s", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());

    Home home;
    std::vector<std::string> args = with(storeArgs(), {"-c", std::to_string(kWorkers)});
    if (c.first == 0) args = with(args, {"-T", "1s"});
    test::Command cmd = home.command(args);
    cmd.timeout = std::chrono::seconds(50);
    test::Background run(cmd);
    ASSERT_TRUE(run.started());
    bool secondInDrain = false;
    if (c.first != 0) {
      // Well under way: several users per worker are through. The user
      // signals on the way end nothing.
      const std::string address = redisServer().address();
      ASSERT_TRUE(test::waitFor([&] { return f::finishedUsers(address, w) >= 2 * kWorkers; }));
      run.signal(SIGUSR1);
      run.signal(SIGUSR2);
      ASSERT_TRUE(test::waitFor([&] { return f::finishedUsers(address, w) >= 3 * kWorkers; }));
      run.signal(c.first);
      if (c.second != 0) {
        ASSERT_TRUE(test::waitFor([&] {
          return test::countOf(home.log(), "EXIT  " + std::to_string(kWorkers - 1)) == 1;
        }));
        run.signal(c.second);
        // No Stop line yet (the SIGUSR1 progress line carries " - user: " too).
        secondInDrain = test::countOf(home.log(), " - duplicate: ") == 0;
      }
    }
    Result r = run.wait();
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string log = home.log();
    expectStopLines(r.out, log);
    if (c.first == SIGHUP) {
      EXPECT_EQ(test::countOf(log, "Stop requested: signal SIGHUP\n"), 1u) << log;
    }
    // The second signal came while the users in flight were still draining
    // (so it was a real second signal), and it changed nothing: the EXIT
    // lines are there once each.
    if (c.second != 0) {
      EXPECT_TRUE(secondInDrain);
    }
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    if (c.first == 0) {
      EXPECT_GE(std::stod(stop.time), 1.0);
    }

    f::Audit a = auditNow(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::names(a.leftOut), std::vector<std::string>{});
    EXPECT_EQ(f::names(a.storedAndListed), std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    // Stopped in the middle: some users came through, some did not (at a
    // signal three per worker were through; within the 1 s timeout, on a
    // loaded machine under a sanitizer, maybe fewer than one per worker).
    EXPECT_GE(a.popped.size(), c.first == 0 ? size_t{1} : static_cast<size_t>(kWorkers));
    EXPECT_LT(a.popped.size(), static_cast<size_t>(kUsers));
    // Every user handed out came through to its end, or was cut and put
    // back with its expiry renewed: at most three per worker index.
    std::set<std::string> cut;
    for (const std::string& u : a.finished) {
      if (a.popped.count(u) == 0) cut.insert(u);
    }
    // The users popped ahead of the workers and not started are back too,
    // and no record of a popped user is left.
    for (const std::string& u : a.popped) EXPECT_EQ(a.finished.count(u), 1u) << u;
    EXPECT_EQ(redis().list({"KEYS", "vardek:*"}), std::vector<std::string>{});
    EXPECT_LE(cut.size(), static_cast<size_t>(3 * kWorkers));
    EXPECT_EQ(stop.user, static_cast<int64_t>(a.popped.size() + cut.size()));
    EXPECT_EQ(stop.rem, stop.login);
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.duplicate, 0);
    EXPECT_EQ(a.stored, stop.login);
    EXPECT_EQ(a.listed, kUsers * kEntries - stop.login);
    EXPECT_FALSE(test::fileExists(home.pidFile()));

    // A normal run completes the work; nothing is stored twice.
    Home again;
    test::Command cmd2 = again.command(with(storeArgs(), {"-c", std::to_string(kWorkers)}));
    cmd2.timeout = std::chrono::seconds(50);
    Result r2 = test::run(cmd2);
    EXPECT_EQ(r2.status, 0);
    test::StopCounts stop2;
    ASSERT_TRUE(f::lastStop(r2.out, &stop2)) << r2.out;
    EXPECT_EQ(stop2.user, kUsers - static_cast<int64_t>(a.popped.size()));
    f::Audit done = auditNow(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(done.stored, w.wellFormed());
    EXPECT_EQ(f::total(done.duplicates), 0);
  }
}

}  // namespace
}  // namespace vardek
