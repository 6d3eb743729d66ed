// RunContext: everything one run's workers share, in one object that the
// run driver (or a test, or the benchmark) makes whole and hands down. A
// worker's inputs are its index and its context; it reads no process-wide
// object but the logger. Constant after construction, as LevelDB's DBImpl
// is once DB::Open made it: the stores, the settings and the stop request
// are given to the constructor and never change; the rest is the run's
// shared state, each part safe from any thread.
//
//   rdb, mdb, ll  the Redis pool, the MongoDB handle and the collection of
//                 the run's month
//   settings      the run's settings, the lease token filled in
//   stop          the stop request and each index's run flag (stop_request.h),
//                 made by the driver before start-up so that a signal then
//                 speaks of every index, shared with the context
//   health        the run's health, whose first failure makes the stop
//   count         the run's totals (counter.h)
//   wg            the users handed out and not yet finished, in all and
//                 per index (waitgroup.h)
//   inflight      the users this process handles now (inflight.h)
//   leases        the per-user leases held and their renewer (lease.h)
//   popped        the users popped and not finished, their records (popped.h)
//   slots         the channels between the workers of each index (slots.h)
//   watches       each consumer's page as the grace period sees it
//                 (page_watch.h)
//
// One context serves one run: its channels are closed and its stop request
// spent at the end. Every worker thread, the signal waiter and the timers
// hold it (or its stop request, which shares its ownership) by a shared
// pointer, so it outlives a run whose workers the driver leaves waiting to
// the process end.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "pipeline/inflight.h"
#include "pipeline/lease.h"
#include "pipeline/page_watch.h"
#include "pipeline/popped.h"
#include "pipeline/settings.h"
#include "pipeline/slots.h"
#include "pipeline/stop_request.h"
#include "pipeline/waitgroup.h"
#include "stores/mongo.h"
#include "stores/redis.h"

namespace vardek {

// The stores a run works on.
struct RunStores {
  std::shared_ptr<RedisPool> rdb;
  std::shared_ptr<MongoHandle> mdb;  // null for a run that stores nothing (some tests)
  Collection ll;                     // the current month's collection
};

struct RunContext {
  // A context for the worker indexes of stop (none when it has none), each
  // running, over stores with settings (a new lease token for this host
  // when they have none).
  RunContext(RunStores stores, RunSettings settings, std::shared_ptr<StopRequest> stop);
  // The same with a stop request of its own for n indexes.
  RunContext(int64_t n, RunStores stores, RunSettings settings);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The number of worker indexes.
  int64_t size() const { return stop.size(); }
  // The stop request, shared with whoever holds it beside the context.
  const std::shared_ptr<StopRequest>& stopRequest() const { return stopRequest_; }

 private:
  const std::shared_ptr<StopRequest> stopRequest_;

 public:
  const std::shared_ptr<RedisPool> rdb;
  const std::shared_ptr<MongoHandle> mdb;
  const Collection ll;
  const RunSettings settings;

  StopRequest& stop;
  Health health{stop};
  Counter count;
  WaitGroup wg;
  InFlight inflight;
  Leases leases{health};
  PoppedUsers popped;
  Slots slots;
  PageWatches watches;
};

}  // namespace vardek
