// A thread that calls one function at a fixed interval until it is
// stopped: the renewers of the leases and of the popped users' records. The
// first call comes one interval after start; stop wakes the thread at once,
// waits for a call under way to return, and joins it.
//
// start and stop are called from one thread at a time (the owner's); the
// function runs on the ticker's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vardek {

class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Stops a ticker that runs, then calls tick every interval on a thread of
  // its own.
  void start(std::chrono::steady_clock::duration every, std::function<void()> tick) EXCLUDES(mu_);
  // Ends the calls; later calls do nothing.
  void stop() EXCLUDES(mu_);

 private:
  void loop(std::chrono::steady_clock::duration every, const std::function<void()>& tick)
      EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;  // notified when stopping_ is set
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vardek
