// The in-flight wait group: wait returns exactly when the count reaches zero.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pipeline/waitgroup.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitAtZeroReturnsAtOnce) {
  WaitGroup g(1);
  g.wait();
  g.add(0);
  g.add(0);
  g.done(0);
  g.done(0);
  g.wait();
  EXPECT_EQ(g.value(), 0);
}

TEST(WaitGroup, FiguresPerIndex) {
  WaitGroup g(3);
  g.add(0);
  g.add(2);
  g.add(2);
  EXPECT_EQ(g.value(), 3);
  EXPECT_EQ(g.value(0), 1);
  EXPECT_EQ(g.value(1), 0);
  EXPECT_EQ(g.value(2), 2);
  g.done(2);
  g.done(0);
  EXPECT_EQ(g.value(), 1);
  EXPECT_EQ(g.value(0), 0);
  EXPECT_EQ(g.value(2), 1);
}

TEST(WaitGroup, WaitBlocksUntilTheLastDone) {
  WaitGroup g(1);
  for (int i = 0; i < 3; ++i) g.add(0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    g.wait();
    woke = true;
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load()) << "woke with " << g.value() << " in flight";
    g.done(0);
  }
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// Producers raise and removers lower from many threads; a waiter that starts
// after every raise has happened sees zero only after every lower.
TEST(WaitGroup, ConcurrentRaiseAndLower) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  WaitGroup g(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) g.add(t);
  }
  std::atomic<int> lowered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        g.add(t);
        g.done(t);
        ++lowered;
        g.done(t);
      }
    });
  }
  g.wait();
  EXPECT_EQ(lowered.load(), kThreads * kEach);
  for (auto& w : workers) w.join();
  EXPECT_EQ(g.value(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(g.value(t), 0) << t;
}

}  // namespace
}  // namespace vardek
