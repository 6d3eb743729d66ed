/*
 * Assembles a run's context from its stores, settings and stop request, making a lease token from
 * the host name when the settings carry none.
 */
#include "pipeline/context.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "stores/redis_lease.h"

namespace vardek {
namespace {

std::string hostName() {
  // One zeroed byte beyond the limit keeps the longest name terminated.
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name) == 0 ? name : "";
}

RunSettings withToken(RunSettings s) {
  if (s.leaseToken.empty()) s.leaseToken = newLeaseToken(hostName());
  return s;
}

}  // namespace

// Members initialise in declaration order: stopRequest_ must be declared before stop, and stop
// before wg, slots and watches, which it sizes.
RunContext::RunContext(RunStores stores, RunSettings s, std::shared_ptr<StopRequest> request)
    : stopRequest_(std::move(request)),
      rdb(std::move(stores.rdb)),
      mdb(std::move(stores.mdb)),
      ll(std::move(stores.ll)),
      settings(withToken(std::move(s))),
      stop(*stopRequest_),
      wg(stop.size()),
      slots(stop.size()),
      watches(stop.size()) {}

RunContext::RunContext(int64_t n, RunStores stores, RunSettings s)
    : RunContext(std::move(stores), std::move(s), std::make_shared<StopRequest>(n)) {}

}  // namespace vardek
