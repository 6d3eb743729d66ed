// Identical logins under -once when a list is handled over several passes:
// each copy of a text is a document of its own, however the passes split the
// copies. A pass ends with copies still listed at the end of a positive -L
// window, at a stop between two pages, or at a kill; the next pass numbers
// the copies left from where the stored ones end (the user's record beside
// the list), so that none takes the _id of a copy stored before and is
// refused as its duplicate, while a copy stored and not yet deleted when the
// run was killed is refused when it comes again.
//
// Each case runs vardek until llindex is empty, then audits every entry: all
// stored, none twice, none listed, and the record gone with the last copy.
#include <signal.h>

#include <chrono>

#include "support/faults.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

enum class Shape { ThreeInARow, OneText };
enum class Cut { None, Term, Kill };

struct Case {
  const char* name;
  Shape shape;
  std::vector<std::string> args;
  Cut cut;
};

const Case kCases[] = {
    {"100 texts x 3 in a row, -L 10", Shape::ThreeInARow, {"-L", "10"}, Cut::None},
    {"100 texts x 3 in a row, -L 10, -b 10",
     Shape::ThreeInARow,
     {"-L", "10", "-b", "10"},
     Cut::None},
    {"2,500 copies of one text, -L 1000", Shape::OneText, {"-L", "1000"}, Cut::None},
    {"2,500 copies of one text, SIGTERM mid-list", Shape::OneText, {}, Cut::Term},
    {"2,500 copies of one text, SIGKILL mid-list", Shape::OneText, {}, Cut::Kill},
    {"2,500 copies of one text, -lease, SIGKILL mid-list",
     Shape::OneText,
     {"-lease", "10s"},
     Cut::Kill},
};

constexpr int kCopies = 2500;

class Once : public f::FaultTest {
 protected:
  std::vector<std::string> args(const Case& c) const {
    return with(with(storeArgs(), {"-once"}), c.args);
  }

  int64_t storedNow() {
    return static_cast<int64_t>(
        mongo().find(db(), "lastlogin_" + test::monthKey(test::nowSeconds())).size());
  }

  static void fill(const Case& c, f::Workload* w) {
    const int64_t t = test::nowSeconds() - 60;
    std::vector<std::string> list;
    if (c.shape == Shape::OneText) {
      list.assign(kCopies, f::entry("imap", t, "10.8.8.8"));
    } else {
      for (int i = 0; i < 100; ++i) {
        const std::string text = f::entry("imap", t, "10.9.0." + std::to_string(i));
        list.insert(list.end(), {text, text, text});
      }
    }
    w->add("same", list);
  }

  // A run stopped or killed once more than a page is stored: the copies of
  // the list are then split between stored and listed.
  void interrupt(const Case& c, const f::Workload& w) {
    Home home;
    test::Background run(f::runCommand(home, args(c)));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::waitFor([&] { return storedNow() >= 1100; }, 40s));
    run.signal(c.cut == Cut::Term ? SIGTERM : SIGKILL);
    Result r = run.wait();
    if (c.cut == Cut::Term) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.signal, SIGKILL);
    }
    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    // Else the case shows nothing: the run finished the list before the cut.
    ASSERT_GT(a.listed, 0) << "the run ended before the cut";
    checkRecord();
    // A killed copy's lease keeps the next run off the user until it runs
    // out; the user's next login puts it back.
    redis().cmd({"DEL", "vardek:lease:same"});
    for (const std::string& u : a.leftOut) redis().cmd({"SADD", "llindex", u});
  }

  // Runs until llindex is empty (a user put back by its pass is popped again
  // by the next run); the duplicates the Stop lines counted.
  int64_t runToTheEnd(const Case& c) {
    int64_t dups = 0;
    for (int runs = 0; runs < 40 && f::scard(redis()) > 0; ++runs) {
      Result r = test::run(f::runCommand(Home(), args(c)));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      test::StopCounts stop;
      EXPECT_TRUE(f::lastStop(r.out, &stop)) << r.out;
      dups += stop.duplicate;
      checkRecord();
    }
    EXPECT_EQ(f::scard(redis()), 0);
    return dups;
  }

  // A record left for the copies still listed carries the list's expiry.
  void checkRecord() {
    if (redis().cmd({"EXISTS", "vardek:once:same"}) != "1") return;
    recorded_ = true;
    const int64_t ttl = std::stoll(redis().cmd({"TTL", "vardek:once:same"}));
    EXPECT_GT(ttl, 0);
    // A killed pass set no expiry on the list yet.
    const int64_t listTtl = std::stoll(redis().cmd({"TTL", "same"}));
    if (listTtl > 0) {
      EXPECT_LE(ttl, listTtl);
    }
  }

  bool recorded_ = false;
};

TEST_F(Once, EveryCopyIsStoredOnceWhateverSplitsTheList) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    recorded_ = false;
    f::Workload w;
    fill(c, &w);
    w.seed(redisServer().address());
    if (c.cut != Cut::None) interrupt(c, w);
    if (HasFatalFailure()) return;

    const int64_t dups = runToTheEnd(c);
    // Every case splits a text's copies between two passes at least once.
    EXPECT_TRUE(recorded_);
    // Only a copy stored before a kill and listed after it is refused.
    if (c.cut != Cut::Kill) {
      EXPECT_EQ(dups, 0);
    }

    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(f::total(done.duplicates), 0);
    EXPECT_EQ(done.stored, w.wellFormed());
    EXPECT_EQ(redis().cmd({"EXISTS", "vardek:once:same"}), "0");
  }
}

}  // namespace
}  // namespace vardek
