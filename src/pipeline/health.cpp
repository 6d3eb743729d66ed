#include "pipeline/health.h"

namespace vardek {

void Health::fail(Store store, const std::string& why, std::string_view stopCause) {
  {
    MutexLock lock(mu_);
    if (store_ != Store::None) return;
    store_ = store;
    why_ = why;
    failed_.store(true);
  }
  // Outside the lock: the request writes its lines and may be slow.
  if (stopCause.empty()) stopCause = store == Store::Mongo ? "MongoDB failed" : "Redis failed";
  stop_.request(stopCause);
}

Health::Store Health::failedStore() {
  MutexLock lock(mu_);
  return store_;
}

std::string Health::failure() {
  MutexLock lock(mu_);
  return why_;
}

}  // namespace vardek
