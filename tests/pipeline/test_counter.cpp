// The run totals: increments that add up when many workers write at once,
// the first failure's text kept, and a snapshot that is one moment of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pipeline/counter.h"

namespace vardek {
namespace {

TEST(Counter, TotalsStartAtZeroAndAdd) {
  Counter c;
  const Counter::Totals zero = c.snapshot();
  EXPECT_EQ(zero.user, 0);
  EXPECT_EQ(zero.log, 0);
  EXPECT_EQ(zero.rem, 0);
  EXPECT_EQ(zero.err, 0);
  EXPECT_EQ(zero.dup, 0);
  EXPECT_EQ(zero.stored, 0);
  EXPECT_EQ(zero.malformed, 0);
  EXPECT_TRUE(zero.firstErr.ok());

  c.AddUser();
  c.AddUser();
  c.AddLog(5);
  c.AddLog(0);
  c.AddRem(4);
  c.AddRem(0);
  c.AddErr(Error("first"));
  c.AddErr(Error("second"));
  c.AddDup();
  c.AddStored();
  c.AddStored();
  c.AddMalformed();
  const Counter::Totals t = c.snapshot();
  EXPECT_EQ(t.user, 2);
  EXPECT_EQ(t.log, 5);
  EXPECT_EQ(t.rem, 4);
  EXPECT_EQ(t.err, 2);
  EXPECT_EQ(t.dup, 1);
  EXPECT_EQ(t.stored, 2);
  EXPECT_EQ(t.malformed, 1);
  EXPECT_EQ(t.firstErr.message(), "first") << "the first failure's text is the one kept";
}

// Workers count a user, then its stored entries, then its logins, as the
// producer and the consumer do; a reader's snapshots never show more logins
// or stored documents than users, nor totals that go back.
TEST(Counter, SnapshotsAreOneMomentWhileWorkersCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  Counter c;
  std::atomic<bool> done{false};
  int64_t torn = 0;
  int64_t backwards = 0;
  std::thread reader([&] {
    Counter::Totals last;
    while (!done.load()) {
      const Counter::Totals t = c.snapshot();
      if (t.log > t.user || t.stored > t.user || t.rem > t.log) ++torn;
      if (t.user < last.user || t.log < last.log || t.err < last.err) ++backwards;
      last = t;
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&c] {
      for (int i = 0; i < kEach; ++i) {
        c.AddUser();
        c.AddStored();
        c.AddLog(1);
        c.AddRem(1);
        if (i % 10 == 0) c.AddErr(Error("x"));
      }
    });
  }
  for (auto& th : ts) th.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  const Counter::Totals t = c.snapshot();
  EXPECT_EQ(t.user, kThreads * kEach);
  EXPECT_EQ(t.log, kThreads * kEach);
  EXPECT_EQ(t.stored, kThreads * kEach);
  EXPECT_EQ(t.rem, kThreads * kEach);
  EXPECT_EQ(t.err, kThreads * kEach / 10);
}

}  // namespace
}  // namespace vardek
