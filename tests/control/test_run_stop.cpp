// Whole runs of the built binary cut short: a termination or interrupt signal
// (and a second one that must change nothing), the run timeout, and a MongoDB
// server that goes away in the middle of the run. Each run cuts the users in
// flight between entries (the entries stored so far leave the list, the user
// goes back into llindex), ends through the Stop line and loses no entry:
// every seeded entry is stored or still in its Redis list, and every list
// that still holds entries is named in llindex.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "support/capture.h"
#include "support/delay_proxy.h"
#include "support/e2e.h"

namespace vardek {
namespace {

using test::Home;
using test::maskTimes;
using test::Result;
using test::with;

constexpr int kUsers = 40;
constexpr int kEntries = 300;

std::string userName(int u) {
  return "user" + std::to_string(u);
}

std::string ipOf(int u, int e) {
  return "10." + std::to_string(u) + "." + std::to_string(e / 256) + "." + std::to_string(e % 256);
}

// Where the seeded users stand after a run.
struct Audit {
  int64_t popped = 0;   // users that left llindex and came through
  int64_t stored = 0;   // documents stored
  int64_t inRedis = 0;  // entries still in the lists
  int64_t putBack = 0;  // users that came through and went back into llindex
  std::vector<std::string> faults;
};

class StopRun : public test::RunTest {
 protected:
  void seedMany() {
    now_ = test::nowSeconds();
    for (int u = 0; u < kUsers; ++u) {
      std::vector<std::string> entries;
      for (int e = 0; e < kEntries; ++e) {
        entries.push_back(test::entry("imap", now_, ipOf(u, e)));
      }
      seed(userName(u), entries);
    }
  }

  // Waits until the run has handed out a few users.
  // At least three users taken on: their lists lost entries. (llindex
  // alone does not say it: a run pops users in batches, ahead of the
  // workers.)
  bool underWay() {
    return test::waitFor([this] {
      int started = 0;
      for (int u = 0; u < kUsers && started < 3; ++u) {
        if (std::stoll(redis().cmd({"LLEN", userName(u)})) <= kEntries) ++started;
      }
      return started >= 3;
    });
  }

  Audit audit() {
    Audit a;
    std::set<std::string> index;
    for (const std::string& m : redis().members("llindex")) index.insert(m);
    auto docs = byUser(db(), "lastlogin_" + test::monthKey(now_));
    for (int u = 0; u < kUsers; ++u) {
      const std::string user = userName(u);
      std::vector<std::string> list = redis().lrangeAll(user);
      std::set<std::string> ips;
      for (size_t i = 1; i < list.size(); ++i) ips.insert(list[i].substr(list[i].rfind(':') + 1));
      a.inRedis += static_cast<int64_t>(list.size()) - 1;
      for (const test::StoredLogin& s : docs[user]) ips.insert(s.ip);
      a.stored += static_cast<int64_t>(docs[user].size());
      if (list.empty() || list[0] != test::kHead) a.faults.push_back(user + ": head lost");
      if (ips.size() != kEntries) a.faults.push_back(user + ": entries lost");
      // The seeded lists have no expiry: one that has it came through the
      // run, and is still listed only when it was put back.
      const bool listed = index.count(user) > 0;
      const bool expiry = redis().ttl(user) >= 42076800 - 60;
      const bool whole = list.size() == kEntries + 1 && docs[user].empty();
      if (!listed) ++a.popped;
      if (listed && expiry) ++a.putBack;
      if (!listed && !expiry) a.faults.push_back(user + ": came through without expiry");
      if (!listed && list.size() != 1) a.faults.push_back(user + ": entries left, not listed");
      if (listed && !expiry && !whole) a.faults.push_back(user + ": changed, not put back");
    }
    return a;
  }

  int64_t now_ = 0;
};

// The lines a stopped run with two workers prints on standard output: the
// Start line, the EXIT lines of the stop request and the Done lines (EXIT i
// before Done i, each kind in index order), then the fixed tail.
void expectStoppedOutput(const std::string& out, const test::StartFields& f,
                         test::StopCounts* stop) {
  std::vector<std::string> lines = test::splitLines(out);
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines[0], f.line());
  auto at = [&](const std::string& line) {
    return std::find(lines.begin() + 1, lines.begin() + 5, line) - lines.begin();
  };
  auto exit0 = at("EXIT  0\n"), exit1 = at("EXIT  1\n"), done0 = at("Done 0\n"),
       done1 = at("Done 1\n");
  EXPECT_LT(exit1, 5) << out;
  EXPECT_LT(done1, 5) << out;
  EXPECT_LT(exit0, exit1) << out;
  EXPECT_LT(exit0, done0) << out;
  EXPECT_LT(done0, done1) << out;
  EXPECT_LT(exit1, done1) << out;
  EXPECT_EQ(lines[5], "Waiting WG\n");
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("ID \\(0\\): [0-2]\n"))) << lines[6];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("ID \\(1\\): [0-2]\n"))) << lines[7];
  EXPECT_TRUE(test::parseStop(lines[8], stop)) << lines[8];
}

TEST_F(StopRun, SignalDuringTheRun) {
  struct Case {
    std::string name;
    int first;
    int second;  // 0: none
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGINT, then SIGINT", SIGINT, SIGINT},
      {"SIGTERM, then SIGTERM", SIGTERM, SIGTERM},
      {"SIGTERM, then SIGINT", SIGTERM, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"FLUSHALL"});
    mongo().drop(db());
    seedMany();
    Home home;
    // MongoDB behind a gate: held, it keeps an insert of the drain waiting,
    // so the drain cannot end before the second signal, however fast or
    // slow the machine.
    test::DelayProxy gate(mongoServer().port(), std::chrono::microseconds(0));
    std::vector<std::string> args = storeArgs();
    const auto m = std::find(args.begin(), args.end(), "-m");
    ASSERT_NE(m, args.end());
    *(m + 1) = "mongodb://" + gate.address();
    test::Background run(home.command(with(args, {"-c", "2"})));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(underWay());
    if (c.second != 0) {
      gate.hold();
      // Both workers' inserts wait at the gate (a request of the driver's
      // own monitoring may be one of the two): at least one user stays in
      // flight until the gate opens.
      ASSERT_TRUE(test::waitFor([&] { return gate.waiting() >= 2; }));
    }
    run.signal(c.first);
    if (c.second != 0) {
      // Sent once the first is taken, while the workers still finish the
      // users in flight.
      ASSERT_TRUE(
          test::waitFor([&] { return test::countOf(home.log(), "Stop requested: signal") == 1; }));
      run.signal(c.second);
      // The second signal reached a run that was still draining.
      EXPECT_EQ(test::countOf(home.log(), " - user: "), 0u);
      gate.resume();
    }
    Result r = run.wait();
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    test::StartFields f = home.startFields("testhost");
    f.Concurrent = "2";
    test::StopCounts stop;
    expectStoppedOutput(r.out, f, &stop);
    // The log: Start, the first signal named, the two EXIT lines once,
    // Stop; no producer found the set empty.
    const std::string cause = c.first == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_EQ(maskTimes(home.log()), "<T> " + f.line() + "<T> Stop requested: signal " + cause +
                                         "\n<T> EXIT  0\n<T> EXIT  1\n<T> " +
                                         test::splitLines(r.out)[8] + "\n");

    Audit a = audit();
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_GE(stop.user, 3);
    EXPECT_LT(a.popped, kUsers);
    // Every user handed out came through or was cut and put back; at most
    // three per worker index were in flight.
    EXPECT_EQ(stop.user, a.popped + a.putBack);
    EXPECT_LE(a.putBack, 3 * 2);
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.rem, stop.login);
    EXPECT_EQ(a.stored, stop.login);
    EXPECT_EQ(a.inRedis, kUsers * kEntries - a.stored);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
}

// A stop signal during start-up, here while the MongoDB dial waits on a
// server whose traffic is held, is remembered: once the dial is through the
// run takes no user and ends cleanly, its EXIT lines written at the signal.
TEST_F(StopRun, SignalDuringStartUpTakesNoUser) {
  seedMany();
  test::DelayProxy proxy(mongoServer().port(), std::chrono::microseconds(0));
  proxy.hold();
  Home home;
  std::vector<std::string> args = storeArgs();
  const auto m = std::find(args.begin(), args.end(), "-m");
  ASSERT_NE(m, args.end());
  *(m + 1) = "mongodb://" + proxy.address();
  test::Background run(home.command(with(args, {"-c", "2"})));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(test::waitFor([&] { return test::countOf(home.log(), "Start: ") == 1; }));
  run.signal(SIGTERM);
  ASSERT_TRUE(
      test::waitFor([&] { return test::countOf(home.log(), "Stop requested: signal") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(test::countOf(home.log(), " - user: "), 0u) << "the dial is held: no Stop line yet";
  proxy.resume();
  Result r = run.wait();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  test::StopCounts stop;
  ASSERT_TRUE(test::parseStop(test::splitLines(r.out).back(), &stop)) << r.out;
  EXPECT_EQ(stop.user, 0);
  EXPECT_EQ(stop.login, 0);
  EXPECT_EQ(test::countOf(r.out, "EXIT  0\nEXIT  1\n"), 1u) << r.out;
  EXPECT_EQ(test::countOf(home.log(), "LLINDEX empty"), 0u) << home.log();
  EXPECT_EQ(redis().members("llindex").size(), static_cast<size_t>(kUsers));
  Audit a = audit();
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.stored, 0);
}

// -T 300ms with more work than that: the timer's stop request, then the
// normal end. A run that ends before its timeout prints no EXIT line.
TEST_F(StopRun, RunTimeout) {
  seedMany();
  Home home;
  Result r = test::run(home.command(with(storeArgs(), {"-c", "2", "-T", "300ms"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StartFields f = home.startFields("testhost");
  f.Concurrent = "2";
  f.Timeout = "300ms";
  test::StopCounts stop;
  expectStoppedOutput(r.out, f, &stop);
  EXPECT_GE(std::stod(stop.time), 0.3);
  EXPECT_EQ(maskTimes(home.log()), "<T> " + f.line() +
                                       "<T> Stop requested: run timeout 300ms reached\n"
                                       "<T> EXIT  0\n<T> EXIT  1\n<T> " +
                                       test::splitLines(r.out)[8] + "\n");
  Audit a = audit();
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_LT(a.popped, kUsers);
  EXPECT_EQ(stop.user, a.popped + a.putBack);
  EXPECT_EQ(a.stored, stop.login);
  EXPECT_EQ(a.inRedis, kUsers * kEntries - a.stored);

  redis().cmd({"FLUSHALL"});
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  Home early;
  Result e = test::run(early.command(with(storeArgs(), {"-c", "2", "-T", "5s"})));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(test::countOf(e.out, "EXIT"), 0u) << e.out;
  EXPECT_EQ(test::countOf(early.log(), "EXIT"), 0u);
  EXPECT_EQ(test::countOf(e.out, "Done "), 2u) << e.out;
}

// MongoDB goes away in the middle of the run: the insert that finds it gone
// and its one retry fail, the handle is lost, and the run stops at once: the
// users in flight are cut, those with a failed entry go back into llindex
// with it, and the run ends with the MongoDB status and the first error on
// standard error and in the log, whatever -E says.
TEST_F(StopRun, MongoLost) {
  seedMany();
  Home home;
  test::CaptureServer xymon(test::CaptureServer::Mode::ReadToClose);
  test::Command cmd =
      home.command(with(storeArgs(), {"-c", "2", "-E", "100000", "-x", xymon.address()}));
  // Room for a client that waits for a server instead of failing at once,
  // so that such a wait shows as the one failure below.
  cmd.timeout = std::chrono::seconds(90);
  test::Background run(cmd);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(underWay());
  mongoServer().stop();
  auto stopped = std::chrono::steady_clock::now();
  Result r = run.wait();
  auto took = std::chrono::steady_clock::now() - stopped;
  // The lost server fails the next insert at once, and every later one with
  // it: the run ends soon after.
  EXPECT_LT(took, std::chrono::seconds(10))
      << "the run went on for "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms after MongoDB went away";
  mongoServer().start();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 253);
  EXPECT_TRUE(r.err.starts_with("Mongodb error: ")) << r.err;
  EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;

  std::vector<std::string> out = test::splitLines(r.out);
  ASSERT_EQ(out.size(), 9u) << r.out;
  test::StopCounts stop;
  ASSERT_TRUE(test::parseStop(out.back(), &stop)) << r.out;
  const std::string log = home.log();
  // One stop request, named by the store that failed, then the Stop line
  // and the failure line last.
  EXPECT_EQ(test::countOf(log, "Stop requested: "), 1u) << log;
  EXPECT_EQ(test::countOf(log, "Stop requested: MongoDB failed\n"), 1u) << log;
  EXPECT_EQ(test::countOf(log, "EXIT  0\n"), 1u) << log;
  EXPECT_TRUE(maskTimes(log).ends_with("<T> " + out.back() + "\n<T> " + r.err)) << log;
  // Xymon hears the failure in red, with its line last.
  const std::vector<std::string> statuses = xymon.waitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].starts_with("status testhost.vardek red ")) << statuses[0];
  EXPECT_TRUE(statuses[0].ends_with("\n" + r.err.substr(0, r.err.size() - 1))) << statuses[0];
  // One "Insert error" line per failed entry; the cut stores no more. A
  // worker may meet two: the server going down may first answer an insert
  // with an error of its own ("context canceled"), which fails that entry
  // alone, before the next insert finds the connection gone.
  EXPECT_GE(stop.errors, 1);
  EXPECT_LE(stop.errors, 4) << log;
  EXPECT_EQ(static_cast<int64_t>(test::countOf(log, "Insert error: ")), stop.errors);
  EXPECT_EQ(stop.rem, stop.login - stop.errors);

  Audit a = audit();
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_GE(a.putBack, 1);
  EXPECT_EQ(stop.user, a.popped + a.putBack);
  // An insert cut off by the server's end may have been stored without its
  // answer: at most one per worker.
  EXPECT_GE(a.stored, stop.rem);
  EXPECT_LE(a.stored, stop.rem + 2);
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// Every insert is refused by the server (a database name that MongoDB would
// take but FerretDB does not), while the handle stays usable: the users with
// failed entries go back into llindex with those entries kept, and once the
// failures reach -E the stop request ends the run. It failed as one that
// could not use MongoDB: 253, the first failed store's error on standard
// error, as the log's last line and in a red Xymon status.
TEST_F(StopRun, ErrorLimit) {
  seedMany();
  Home home;
  test::CaptureServer xymon(test::CaptureServer::Mode::ReadToClose);
  Result r = test::run(home.command(
      with(storeArgs(), {"-c", "2", "-E", "5", "-d", "bad#db", "-x", xymon.address()})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 253);

  std::vector<std::string> out = test::splitLines(r.out);
  ASSERT_GE(out.size(), 9u) << r.out;
  test::StopCounts stop;
  ASSERT_TRUE(test::parseStop(out.back(), &stop)) << r.out;
  const std::string log = home.log();
  const size_t firstInsert = log.find("Insert error: ");
  ASSERT_NE(firstInsert, std::string::npos) << log;
  const size_t from = firstInsert + std::string("Insert error: ").size();
  const std::string firstError = log.substr(from, log.find(" - ", from) - from);
  const std::string failure = "Mongodb error: error limit 5 reached: " + firstError + "\n";
  EXPECT_EQ(r.err, failure);
  EXPECT_FALSE(test::fileExists(home.pidFile()));
  EXPECT_TRUE(maskTimes(log).ends_with("<T> " + out.back() + "\n<T> " + failure)) << log;
  const std::vector<std::string> statuses = xymon.waitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].starts_with("status testhost.vardek red ")) << statuses[0];
  EXPECT_TRUE(statuses[0].ends_with("\n" + failure.substr(0, failure.size() - 1))) << statuses[0];
  // Every remover that sees the limit asks for a stop; only the first
  // request writes the EXIT lines, once per index, and names its cause.
  EXPECT_EQ(test::countOf(r.out, "EXIT  0\n"), 1u) << r.out;
  EXPECT_EQ(test::countOf(r.out, "EXIT  1\n"), 1u) << r.out;
  EXPECT_EQ(test::countOf(log, "EXIT  0\n"), 1u);
  EXPECT_EQ(test::countOf(log, "EXIT  1\n"), 1u);
  EXPECT_EQ(test::countOf(log, "Stop requested: "), 1u) << log;
  EXPECT_EQ(test::countOf(log, "Stop requested: error limit 5 reached\n"), 1u) << log;
  // One "Insert error" line per failed entry; nothing was stored.
  EXPECT_GE(stop.errors, 5);
  EXPECT_EQ(static_cast<int64_t>(test::countOf(log, "Insert error: ")), stop.errors);
  EXPECT_EQ(stop.rem, stop.login - stop.errors);

  Audit a = audit();
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_GE(a.putBack, 1);
  EXPECT_EQ(stop.user, a.popped + a.putBack);
  EXPECT_EQ(a.stored, 0);
}

}  // namespace
}  // namespace vardek
