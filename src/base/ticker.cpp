#include "base/ticker.h"

#include <utility>

namespace vardek {

void Ticker::start(std::chrono::steady_clock::duration every, std::function<void()> tick) {
  stop();
  {
    MutexLock lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this, every, tick = std::move(tick)] { loop(every, tick); });
}

void Ticker::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

void Ticker::loop(std::chrono::steady_clock::duration every, const std::function<void()>& tick) {
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto deadline = std::chrono::steady_clock::now() + every;
      // Until the stop or the deadline, whichever comes first.
      while (!stopping_) {
        if (!wake_.waitUntil(lock, deadline)) break;
      }
      if (stopping_) return;
    }
    tick();
  }
}

}  // namespace vardek
