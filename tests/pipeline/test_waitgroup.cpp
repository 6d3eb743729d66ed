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
  WaitGroup g;
  g.wait();
  g.add(2);
  g.done();
  g.done();
  g.wait();
  EXPECT_EQ(g.value(), 0);
}

TEST(WaitGroup, WaitBlocksUntilTheLastDone) {
  WaitGroup g;
  g.add(3);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    g.wait();
    woke = true;
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load()) << "woke with " << g.value() << " in flight";
    g.done();
  }
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// Producers raise and removers lower from many threads; a waiter that starts
// after every raise has happened sees zero only after every lower.
TEST(WaitGroup, ConcurrentRaiseAndLower) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  WaitGroup g;
  g.add(kThreads * kEach);
  std::atomic<int> lowered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        g.add(1);
        g.done();
        ++lowered;
        g.done();
      }
    });
  }
  g.wait();
  EXPECT_EQ(lowered.load(), kThreads * kEach);
  for (auto& w : workers) w.join();
  EXPECT_EQ(g.value(), 0);
}

}  // namespace
}  // namespace vardek
