// The run counters: every operation under one lock, GetTime's conversion,
// and totals that add up when many workers write at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pipeline/counter.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

TEST(Counter, TotalsStartAtZeroAndAdd) {
  Counter c;
  c.init(2);
  EXPECT_EQ(c.GetUser(), 0);
  EXPECT_EQ(c.GetLog(), 0);
  EXPECT_EQ(c.GetRem(), 0);
  EXPECT_EQ(c.GetErr(), 0);
  EXPECT_EQ(c.GetDup(), 0);
  EXPECT_EQ(c.GetTime(), 0.0);

  c.AddUser();
  c.AddUser();
  c.AddLog(5);
  c.AddLog(0);
  c.AddRem(4);
  c.AddRem(0);
  c.AddErr();
  c.AddDup();
  EXPECT_EQ(c.GetUser(), 2);
  EXPECT_EQ(c.GetLog(), 5);
  EXPECT_EQ(c.GetRem(), 4);
  EXPECT_EQ(c.GetErr(), 1);
  // A duplicate key under -once counts apart from the errors.
  EXPECT_EQ(c.GetDup(), 1);

  c.init(1);
  EXPECT_EQ(c.GetUser(), 0);
  EXPECT_EQ(c.GetLog(), 0);
  EXPECT_EQ(c.GetErr(), 0);
  EXPECT_EQ(c.GetDup(), 0);
  EXPECT_EQ(c.GetWG(0), 0);
}

TEST(Counter, InFlightSlotsPerIndex) {
  Counter c;
  c.init(3);
  c.AddWG(0);
  c.AddWG(2);
  c.AddWG(2);
  EXPECT_EQ(c.GetWG(0), 1);
  EXPECT_EQ(c.GetWG(1), 0);
  EXPECT_EQ(c.GetWG(2), 2);
  c.DelWG(2);
  c.DelWG(0);
  EXPECT_EQ(c.GetWG(0), 0);
  EXPECT_EQ(c.GetWG(2), 1);
}

TEST(Counter, GetTimeConvertsWholeSecondsAndRest) {
  struct Case {
    Duration d;
    double want;
  };
  const Case cases[] = {
      {0ns, 0.0},           {1500ms, 1.5},   {2min, 120.0},
      {1ns, 1e-9},          {-1500ms, -1.5}, {Duration(12345678901), 12.0 + 345678901 * 1e-9},
      {11688h, 42076800.0},
  };
  Counter c;
  for (const Case& k : cases) {
    c.SetTime(k.d);
    EXPECT_EQ(c.GetTime(), k.want) << k.d.count() << "ns";
  }
}

TEST(Counter, ConcurrentUpdatesAddUp) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  Counter c;
  c.init(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&c, t] {
      for (int i = 0; i < kEach; ++i) {
        c.AddUser();
        c.AddWG(t);
        c.AddLog(3);
        c.AddRem(2);
        if (i % 10 == 0) c.AddErr();
        c.DelWG(t);
        (void)c.GetErr();
      }
      c.AddWG(t);
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(c.GetUser(), kThreads * kEach);
  EXPECT_EQ(c.GetLog(), 3 * kThreads * kEach);
  EXPECT_EQ(c.GetRem(), 2 * kThreads * kEach);
  EXPECT_EQ(c.GetErr(), kThreads * kEach / 10);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(c.GetWG(t), 1);
}

}  // namespace
}  // namespace vardek
