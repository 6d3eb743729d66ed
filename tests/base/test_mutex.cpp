#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds mu free (and lets it go again at once).
bool freeElsewhere(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

// A wait gives the mutex up while it sleeps and holds it again when it
// returns, however it ends, so the MutexLock around it still owns it.
TEST(CondVar, EveryWaitReturnsHoldingTheLock) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.waitFor(lock, 1ms));
    EXPECT_FALSE(freeElsewhere(mu)) << "after a timed-out waitFor";
    EXPECT_FALSE(cv.waitUntil(lock, std::chrono::steady_clock::now() + 1ms));
    EXPECT_FALSE(freeElsewhere(mu)) << "after a timed-out waitUntil";

    std::thread notifier([&] {
      MutexLock l(mu);
      ready = true;
      cv.notifyAll();
    });
    while (!ready) cv.wait(lock);
    EXPECT_FALSE(freeElsewhere(mu)) << "after a notified wait";
    notifier.join();
  }
  EXPECT_TRUE(freeElsewhere(mu)) << "after the MutexLock's scope";
}

}  // namespace
}  // namespace vardek
