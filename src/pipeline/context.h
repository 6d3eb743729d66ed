// RunContext: everything one run's workers share, in one object that the
// run driver (or a test, or the benchmark) makes and hands down. A worker's
// inputs are its index and its context; it reads no process-wide object but
// the logger.
//
//   rdb, mdb, ll  the Redis pool, the MongoDB handle and the collection of
//                 the run's month; put in by the maker before the workers
//                 start, only read afterwards
//   settings      the run's settings; put in by the worker run (run.h)
//                 before its first worker starts, only read afterwards
//   stop          the stop request and each index's run flag (stop.h)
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
#include "pipeline/stop.h"
#include "pipeline/waitgroup.h"
#include "stores/mongo.h"
#include "stores/redis.h"

namespace vardek {

struct RunContext {
  // A context for n worker indexes (n <= 0: none), each running, no store
  // in place yet.
  explicit RunContext(int64_t n);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The number of worker indexes.
  int64_t size() const { return stop.size(); }

  std::shared_ptr<RedisPool> rdb;
  std::shared_ptr<MongoHandle> mdb;
  Collection ll;
  RunSettings settings;

  StopRequest stop;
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
