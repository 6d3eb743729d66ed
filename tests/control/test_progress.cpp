// The progress thread on its own: lines at every interval and at once when
// asked, none after stop, and progressNow reaching only a running one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/progress.h"
#include "support/capture.h"
#include "support/entries.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

TEST(Progress, LineEveryInterval) {
  std::atomic<int> made{0};
  const test::Output o = test::captureOutput([&] {
    Progress p([&] { return "tick " + std::to_string(++made) + "\n"; }, 50ms);
    std::this_thread::sleep_for(280ms);
    p.stop();
    const int atStop = made;
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(made, atStop);
  });
  EXPECT_GE(made, 3);
  EXPECT_LE(made, 6);
  EXPECT_EQ(test::countOf(o.log, "tick "), static_cast<size_t>(made.load()));
}

TEST(Progress, AskedLineComesAtOnce) {
  std::atomic<int> made{0};
  const test::Output o = test::captureOutput([&] {
    {
      Progress p([&] { return "line " + std::to_string(++made) + "\n"; }, 1h);
      progressNow();
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (made < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(made, 1);
    }
    // Nothing runs any more: the request reaches nobody.
    progressNow();
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(test::countOf(o.log, "line 1\n"), 1u);
}

}  // namespace
}  // namespace vardek
