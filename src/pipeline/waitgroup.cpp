/*
 * Counts users in flight under one mutex, the total and the per-index figures changing together,
 * and wakes waiters once the total reaches zero or the group is abandoned.
 */
#include "pipeline/waitgroup.h"

namespace vardek {

WaitGroup::WaitGroup(int64_t n) : perIndex_(static_cast<size_t>(n > 0 ? n : 0), 0) {}

void WaitGroup::add(int64_t i) {
  MutexLock lock(mu_);
  ++n_;
  ++perIndex_[static_cast<size_t>(i)];
}

void WaitGroup::done(int64_t i) {
  MutexLock lock(mu_);
  --perIndex_[static_cast<size_t>(i)];
  // An index reaching zero wakes nobody; waiters look at the total alone.
  if (--n_ == 0) zero_.notifyAll();
}

void WaitGroup::wait() {
  MutexLock lock(mu_);
  while (n_ != 0 && !abandoned_) zero_.wait(lock);
}

void WaitGroup::abandon() {
  MutexLock lock(mu_);
  abandoned_ = true;
  zero_.notifyAll();
}

int64_t WaitGroup::value() {
  MutexLock lock(mu_);
  return n_;
}

int64_t WaitGroup::value(int64_t i) {
  MutexLock lock(mu_);
  return perIndex_[static_cast<size_t>(i)];
}

}  // namespace vardek
