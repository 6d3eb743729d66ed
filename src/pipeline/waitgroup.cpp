#include "pipeline/waitgroup.h"

namespace vardek {

WaitGroup wg;

void WaitGroup::add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  n_ += n;
  if (n_ == 0) zero_.notify_all();
}

void WaitGroup::done() {
  add(-1);
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return n_ == 0; });
}

int64_t WaitGroup::value() {
  std::lock_guard<std::mutex> lock(mu_);
  return n_;
}

}  // namespace vardek
