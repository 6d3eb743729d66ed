#include "pipeline/waitgroup.h"

namespace vardek {

void WaitGroup::add(int64_t n) {
  MutexLock lock(mu_);
  n_ += n;
  if (n_ == 0) zero_.notifyAll();
}

void WaitGroup::done() {
  add(-1);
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

}  // namespace vardek
