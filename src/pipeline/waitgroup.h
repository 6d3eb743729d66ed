// WaitGroup: a count of work in flight that can be waited on until it is
// zero. The run's context (pipeline/context.h) holds one that counts the users handed out by the
// producers and not yet finished by their removers; the worker run waits on it
// after every producer has ended. Safe for use from any thread.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace vardek {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int64_t n) EXCLUDES(mu_);
  // add(-1).
  void done() EXCLUDES(mu_);
  // Returns once the count is zero (at once when it already is), or once
  // abandon was called.
  void wait() EXCLUDES(mu_);
  // Lets every wait return from now on, whatever the count: for a process
  // that gives up on its work in flight and ends.
  void abandon() EXCLUDES(mu_);
  int64_t value() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar zero_;  // notified when n_ reaches zero or the group is abandoned
  int64_t n_ GUARDED_BY(mu_) = 0;
  bool abandoned_ GUARDED_BY(mu_) = false;
};

}  // namespace vardek
