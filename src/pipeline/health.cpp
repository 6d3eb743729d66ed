#include "pipeline/health.h"

#include "pipeline/slots.h"

namespace vardek {

Health health;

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
  requestStop(stopCause);
}

Health::Store Health::failedStore() {
  MutexLock lock(mu_);
  return store_;
}

std::string Health::failure() {
  MutexLock lock(mu_);
  return why_;
}

void Health::reset() {
  MutexLock lock(mu_);
  store_ = Store::None;
  why_.clear();
  failed_.store(false);
}

}  // namespace vardek
