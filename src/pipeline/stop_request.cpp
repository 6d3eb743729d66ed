#include "pipeline/stop_request.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/logger.h"

namespace vardek {

StopRequest::StopRequest(int64_t n)
    : n_(n > 0 ? n : 0), running_(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(n_))) {
  for (int64_t i = 0; i < n_; ++i) running_[i].store(true);
}

void StopRequest::request(std::string_view why) {
  {
    MutexLock lock(mu_);
    if (requested_) return;
    requested_ = true;
  }
  // The lines are written outside mu_: a later request returns at once
  // instead of waiting on a slow log. It changes nothing and says nothing:
  // the first stops every index.
  std::function<void()> hook;
  {
    MutexLock lock(linesMu_);
    // After the end the flags no longer matter and the lines would follow
    // the Stop line.
    if (ended_) return;
    logLine(fmt::format("Stop requested: {}\n", why));
    for (int64_t i = 0; i < n_; ++i) {
      const std::string line = spaced("EXIT ", i);
      logLine(line);
      writeOut(line);
      running_[i].store(false);
    }
    hook = onFirst_;
  }
  if (hook) hook();
}

void StopRequest::onRequest(std::function<void()> hook) {
  {
    MutexLock lock(linesMu_);
    if (ended_) return;
    bool already = false;
    {
      MutexLock inner(mu_);
      already = requested_;
    }
    // A request that came already either called no hook (it is done with
    // its lines) or is still to take linesMu_ and finds none: this call
    // makes the one call.
    if (!already) {
      onFirst_ = std::move(hook);
      return;
    }
  }
  hook();
}

void StopRequest::end() {
  MutexLock lock(linesMu_);
  ended_ = true;
  onFirst_ = nullptr;
}

bool StopRequest::ended() {
  MutexLock lock(linesMu_);
  return ended_;
}

}  // namespace vardek
