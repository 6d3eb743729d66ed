// WaitGroup: the users handed out by the producers and not yet finished by
// their removers, in all and per worker index, and a wait until none is left.
// The run's context (pipeline/context.h) holds one; the worker run waits on
// it after every producer has ended, and the run driver prints each index's
// figure before that wait. Safe for use from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace vardek {

class WaitGroup {
 public:
  // For n worker indexes (n <= 0: none).
  explicit WaitGroup(int64_t n);
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // One more user in flight, handed out by producer i (0 <= i < n).
  void add(int64_t i) EXCLUDES(mu_);
  // One user of index i finished by its remover.
  void done(int64_t i) EXCLUDES(mu_);
  // Returns once no user is in flight (at once when none is), or once
  // abandon was called.
  void wait() EXCLUDES(mu_);
  // Lets every wait return from now on, whatever the count: for a process
  // that gives up on its work in flight and ends.
  void abandon() EXCLUDES(mu_);
  // The users in flight, in all and of index i.
  int64_t value() EXCLUDES(mu_);
  int64_t value(int64_t i) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar zero_;  // notified when n_ reaches zero or the group is abandoned
  int64_t n_ GUARDED_BY(mu_) = 0;
  std::vector<int64_t> perIndex_ GUARDED_BY(mu_);
  bool abandoned_ GUARDED_BY(mu_) = false;
};

}  // namespace vardek
