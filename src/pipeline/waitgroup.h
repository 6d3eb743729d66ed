// WaitGroup: a count of work in flight that can be waited on until it is
// zero. The process-wide instance wg counts the users handed out by the
// producers and not yet finished by their removers; the worker run waits on it
// after every producer has ended. Safe for use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vardek {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int64_t n);
  // add(-1).
  void done();
  // Returns once the count is zero (at once when it already is).
  void wait();
  int64_t value();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t n_ = 0;
};

extern WaitGroup wg;

}  // namespace vardek
