// Health: the run's health, the one record of what makes the run unable to
// do its job. The first failure of a store the run cannot go on without (a
// Redis connection lost, refused at its dial or answered by an error about
// the server or the session; the MongoDB handle lost) is kept here together
// with the store it came from, and makes the stop request at once, so that
// every producer stops taking users and every consumer cuts the user it is
// storing. Later failures are dropped: the first one decides the run's
// status and its error line.
//
// A failure of one user's own data (a key that is not a list) is no failure
// of the run's health and never comes here.
//
// Safe for use from any thread; ok() takes no lock. One per run, in the
// run's context (pipeline/context.h), with the stop request it makes.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "pipeline/stop_request.h"

namespace vardek {

class Health {
 public:
  enum class Store { None, Redis, Mongo };

  explicit Health(StopRequest& stop) : stop_(stop) {}
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Records the first failure of the run and, for that first one only,
  // requests the stop: with stopCause when given, else "Redis failed" or
  // "MongoDB failed".
  void fail(Store store, const std::string& why, std::string_view stopCause = {}) EXCLUDES(mu_);
  // False once a failure is recorded.
  bool ok() const { return !failed_.load(); }
  // The store of the first failure; None while the run is healthy.
  Store failedStore() EXCLUDES(mu_);
  // The first failure's text; empty while the run is healthy.
  std::string failure() EXCLUDES(mu_);

 private:
  StopRequest& stop_;
  std::atomic<bool> failed_{false};
  Mutex mu_;
  Store store_ GUARDED_BY(mu_) = Store::None;
  std::string why_ GUARDED_BY(mu_);
};

}  // namespace vardek
