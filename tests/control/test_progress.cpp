// The progress thread on its own: lines at every interval and at once when
// asked, none after stop, stop not held by a line being made, and
// the hook reaching only a running one. The line functions own what they
// touch, as the thread may outlive the object. Then the line itself: its
// totals are those of one moment, however the run moves on while llindex
// is read.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/progress.h"
#include "support/capture.h"
#include "support/entries.h"
#include "support/hostile.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Progress, LineEveryInterval) {
  auto made = std::make_shared<std::atomic<int>>(0);
  int atStop = 0;
  const test::Output o = test::captureOutput([&] {
    Progress p(
        std::make_shared<ProgressHook>(),
        [made] { return "tick " + std::to_string(++*made) + "\n"; }, 50ms);
    std::this_thread::sleep_for(280ms);
    p.stop();
    atStop = *made;
    std::this_thread::sleep_for(120ms);
  });
  EXPECT_EQ(*made, atStop);
  EXPECT_GE(atStop, 3);
  EXPECT_LE(atStop, 6);
  EXPECT_EQ(test::countOf(o.log, "tick "), static_cast<size_t>(atStop));
}

TEST(Progress, AskedLineComesAtOnce) {
  auto made = std::make_shared<std::atomic<int>>(0);
  auto hook = std::make_shared<ProgressHook>();
  const test::Output o = test::captureOutput([&] {
    {
      Progress p(
          hook, [made] { return "line " + std::to_string(++*made) + "\n"; }, 1h);
      hook->now();
      EXPECT_TRUE(waitUntil([&] { return *made >= 1; }));
      // Made is not yet written: the thread writes it once it has the lock
      // again, and a stop before that drops it (the case below). A loaded
      // machine may take a while to get there.
      std::this_thread::sleep_for(300ms);
    }
    // Nothing runs any more: the request reaches nobody.
    hook->now();
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(*made, 1);
  EXPECT_EQ(test::countOf(o.log, "line 1\n"), 1u);
}

// A line whose store hangs (a silent Redis) does not hold the end of the
// run, and is dropped when it comes too late.
TEST(Progress, StopDoesNotWaitForALineBeingMade) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const test::Output o = test::captureOutput([&] {
    Progress p(
        std::make_shared<ProgressHook>(),
        [entered, release] {
          *entered = true;
          while (!*release) std::this_thread::sleep_for(1ms);
          return std::string("late\n");
        },
        1h);
    p.now();
    ASSERT_TRUE(waitUntil([&] { return entered->load(); }));
    const auto before = std::chrono::steady_clock::now();
    p.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    *release = true;
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(o.log, "");
}

// The workers go on while the line waits for llindex's size: here a user of
// one stored entry is finished at the moment the server takes the SCARD.
// Totals read some before and some after that moment would show a login or
// a stored document of a user not yet counted.
TEST(ProgressLine, TotalsAreOneMomentWhileLlindexIsRead) {
  Counter count;
  for (int i = 0; i < 3; ++i) {
    count.AddUser();
    count.AddStored();
    count.AddLog(1);
  }
  test::RespHandled redis([&count](const std::vector<std::string>& cmd) -> std::string {
    if (cmd[0] != "scard") return "-ERR unexpected\r\n";
    count.AddUser();
    count.AddStored();
    count.AddLog(1);
    return ":7\r\n";
  });
  RedisPool pool(redis.address());
  const std::string line = progressLine(count, std::chrono::steady_clock::now(), &pool);
  pool.close();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(Progress [0-9.e+-]+ - user: (\d+) - login: (\d+) - stored: (\d+) - )"
                 R"(errors: 0 - rate: [0-9.]+ users/s - llindex: 7\n)")))
      << line;
  EXPECT_EQ(m[1], m[2]) << line;
  EXPECT_EQ(m[1], m[3]) << line;
}

}  // namespace
}  // namespace vardek
