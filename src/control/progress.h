// Progress lines during a long run: one in the log every interval, and one at
// once when asked (SIGUSR1, through the signal waiter). A run that ends within
// its first interval and is never asked writes none.
//
// A Progress owns a thread of its own that makes and writes the lines, so the
// signal waiter only wakes it and never waits on a store. stop (or the
// destructor) returns at once, also while a line is being made (its store may
// be silent for a minute): that line is then dropped, and no line is written
// after stop returns. The thread ends by itself once it sees the stop; what
// it uses lives as long as it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pipeline/counter.h"
#include "stores/redis.h"

namespace vardek {

class Progress;

// Where a request for a line at once (the signal waiter's SIGUSR1) reaches
// the Progress running now, if there is one: made by the run driver before
// the signal waiter and handed to both. Safe from any thread at any time.
class ProgressHook {
 public:
  // Asks the running Progress, if there is one, for a line at once.
  void now() EXCLUDES(mu_);

 private:
  friend class Progress;
  Mutex mu_;
  Progress* active_ GUARDED_BY(mu_) = nullptr;
};

class Progress {
 public:
  // line makes the text of one line (with its line feed); it is called on
  // the progress thread only, and may still be running after stop returned,
  // so it must own what it uses. While this object runs, hook reaches it.
  Progress(std::shared_ptr<ProgressHook> hook, std::function<std::string()> line,
           std::chrono::milliseconds every);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Asks for a line at once; returns without waiting for it.
  void now();
  // Ends the lines; later calls do nothing.
  void stop();

  struct State;

 private:
  const std::shared_ptr<ProgressHook> hook_;
  std::shared_ptr<State> state_;
};

// The size of llindex read on a connection of pool; none when it cannot be
// read.
std::optional<int64_t> llindexSize(RedisPool* pool);

// The run's totals so far, the rate since started and what waits in
// llindex (read on pool), for an operator watching a long run.
std::string progressLine(Counter& count, std::chrono::steady_clock::time_point started,
                         RedisPool* pool);

}  // namespace vardek
