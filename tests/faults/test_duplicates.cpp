// What a fault can make a run store twice, with and without -once, by the
// one audit of every seeded entry (stored once, stored twice, still listed,
// or lost):
//
//   kill        SIGKILL in the middle of two long lists: their entries are
//               deleted page by page, so the next pass stores again at most
//               the two pages per worker index that were stored and not yet
//               deleted (the consumer's and the remover's)
//   pause       a copy frozen (SIGSTOP) with two long users while their
//               leases run out at the server, a second copy that takes and
//               finishes the users, then the first copy woken: the same
//               bound
//   lost reply  the connection to MongoDB fails after the server stored an
//               insert, before its answer came: the one more try stores the
//               command again, and says so in the log
//   identical   the same entry several times in one list, pages apart: each
//               copy is a document of its own
//
// With -once each document's _id comes from its entry, so whatever is stored
// again is refused as a duplicate key: none of these leaves a duplicate.
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "support/delay_proxy.h"
#include "support/faults.h"
#include "support/recording_relay.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 2;
// Two pages per worker index.
constexpr int64_t kPagesBound = 2 * 1000 * kWorkers;

enum class Fault { Kill, Pause, LostReply, Identical };

struct Case {
  const char* name;
  Fault fault;
  bool once;
  int batch;
};

const Case kCases[] = {
    {"kill", Fault::Kill, false, 1},
    {"kill, -once", Fault::Kill, true, 1},
    {"pause past the lease", Fault::Pause, false, 1},
    {"pause past the lease, -once", Fault::Pause, true, 1},
    {"lost reply, -b 1", Fault::LostReply, false, 1},
    {"lost reply, -b 10", Fault::LostReply, false, 10},
    {"lost reply, -b 1, -once", Fault::LostReply, true, 1},
    {"lost reply, -b 10, -once", Fault::LostReply, true, 10},
    {"identical entries", Fault::Identical, false, 1},
    {"identical entries, -once", Fault::Identical, true, 10},
};

class Duplicates : public f::FaultTest {
 protected:
  std::vector<std::string> args(const Case& c) const {
    std::vector<std::string> a =
        with(storeArgs(), {"-c", std::to_string(kWorkers), "-b", std::to_string(c.batch)});
    // Only the pause has copies side by side; a killed copy's leases would
    // keep the next run off its users until they ran out.
    if (c.fault == Fault::Pause) a = with(a, {"-lease", "10s"});
    if (c.once) a.push_back("-once");
    return a;
  }

  int64_t storedNow() {
    return static_cast<int64_t>(
        mongo().find(db(), "lastlogin_" + test::monthKey(test::nowSeconds())).size());
  }

  // Two users of 6,000 entries each, one per worker index: 5,000 of them,
  // more than two pages per worker index, are stored before the fault.
  static void longLists(f::Workload* w) { w->addMany("long", 2, 6000, test::nowSeconds() - 60); }

  // Runs until enough is stored, then kills the run.
  void kill(const Case& c, f::Workload* w) {
    longLists(w);
    w->seed(redisServer().address());
    Home home;
    test::Background run(f::runCommand(home, args(c)));
    ASSERT_TRUE(run.started());
    // At one insert a round trip, on two cores shared with the rest of the
    // test command, this can take a minute.
    ASSERT_TRUE(test::waitFor([&] { return storedNow() >= 5000; }, 120s));
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait().signal, SIGKILL);
  }

  // Freezes a copy in the middle of its users, lets their leases run out
  // (deleted as their expiry would), has a second copy finish the users and
  // wakes the first.
  void pause(const Case& c, f::Workload* w) {
    longLists(w);
    w->seed(redisServer().address());
    // The first copy's MongoDB behind a gate: held once about 5,000 inserts
    // of one document went through, it keeps the copy in the middle of its
    // users until it is frozen, however slow the machine (a look at the
    // stored documents could come only after the copy had finished).
    test::DelayProxy gate(mongoServer().port(), 0us);
    std::vector<std::string> firstArgs = args(c);
    const auto m = std::find(firstArgs.begin(), firstArgs.end(), "-m");
    ASSERT_NE(m, firstArgs.end());
    *(m + 1) = "mongodb://" + gate.address();
    Home home;
    test::Background first(f::runCommand(home, firstArgs));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(test::waitFor([&] { return gate.bursts() >= 5000; }, 120s));
    gate.hold();
    first.signal(SIGSTOP);
    for (const std::string& key : redis().list({"KEYS", "vardek:lease:*"})) {
      redis().cmd({"DEL", key});
    }
    for (const auto& [user, list] : w->users()) redis().cmd({"SADD", "llindex", user});
    Result second = test::run(f::runCommand(Home(), args(c)));
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    first.signal(SIGCONT);
    gate.resume();
    Result woken = first.wait();
    EXPECT_EQ(woken.status, 0) << woken.out << woken.err;
    EXPECT_GE(test::countOf(home.log(), "Lease lost: "), 1u) << home.log();
  }

  // The answer to the first insert command is lost after the server stored
  // it.
  void lostReply(const Case& c, f::Workload* w) {
    w->addMany("lost", 1, 30, test::nowSeconds() - 60);
    w->seed(redisServer().address());
    test::RecordingRelay relay(mongoServer().port());
    relay.dropInsertReplies(1);
    std::vector<std::string> a = args(c);
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "-m") a[i + 1] = relay.uri();
    }
    Home home;
    Result r = test::run(f::runCommand(home, a));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(relay.dropped(), 1);
    EXPECT_EQ(test::countOf(home.log(),
                            "Insert retried: " + std::to_string(c.batch) + " documents after: "),
              1u)
        << home.log();
    EXPECT_EQ(test::countOf(home.log(), " - lost0\n"), 1u) << home.log();
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    // The refused re-insert is the run's one kind of duplicate.
    EXPECT_EQ(stop.duplicate, c.once ? c.batch : 0);
    EXPECT_EQ(stop.errors, 0);
  }

  // Three copies of one entry, on three pages, and two side by side.
  void identical(const Case& c, f::Workload* w) {
    const int64_t t = test::nowSeconds() - 60;
    const std::string same = f::entry("imap", t, "10.7.7.7");
    const std::string pair = f::entry("pop3", t, "10.7.7.8");
    std::vector<std::string> list;
    for (int e = 0; e < 2500; ++e) {
      if (e == 10 || e == 1500 || e == 2400) list.push_back(same);
      if (e == 700) list.insert(list.end(), {pair, pair});
      list.push_back(
          f::entry("imap", t, "10.6." + std::to_string(e / 256) + "." + std::to_string(e % 256)));
    }
    w->add("twin", list);
    w->seed(redisServer().address());
    Result r = test::run(f::runCommand(Home(), args(c)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  void make(const Case& c, f::Workload* w) {
    switch (c.fault) {
      case Fault::Kill:
        return kill(c, w);
      case Fault::Pause:
        return pause(c, w);
      case Fault::LostReply:
        return lostReply(c, w);
      case Fault::Identical:
        return identical(c, w);
    }
  }

  // What the fault may leave stored twice without -once.
  static int64_t bound(const Case& c) {
    if (c.once || c.fault == Fault::Identical) return 0;
    if (c.fault == Fault::LostReply) return c.batch;
    return kPagesBound;
  }
};

TEST_F(Duplicates, EachFaultStoresAtMostItsBoundTwiceAndNothingWithOnce) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    f::Workload w;
    make(c, &w);
    if (HasFatalFailure()) return;

    // Whatever the fault left in the lists, a later pass finishes, once the
    // users' next logins have put them back.
    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    for (const std::string& u : a.leftOut) redis().cmd({"SADD", "llindex", u});
    Result last = test::run(f::runCommand(Home(), args(c)));
    EXPECT_EQ(last.status, 0) << last.out << last.err;

    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    const int64_t dups = f::total(done.duplicates);
    EXPECT_LE(dups, bound(c)) << f::names(f::keys(done.duplicates)).size() << " texts";
    if (c.fault == Fault::LostReply) {
      EXPECT_EQ(dups, bound(c));
    }
    EXPECT_EQ(done.stored, w.wellFormed() + dups);
  }
}

}  // namespace
}  // namespace vardek
