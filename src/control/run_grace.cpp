#include "control/run_grace.h"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "base/duration.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "control/stop_sources.h"
#include "pipeline/consumer.h"
#include "pipeline/context.h"
#include "pipeline/worker_run.h"

namespace vardek {

void RunGrace::expired(RunContext& c) {
  MutexLock lock(endMu_);
  if (ended_) return;
  const std::string limit = formatDuration(limit_);
  const std::string shut =
      fmt::format("redis: stop not honoured within {}: connection shut down", limit);
  if (c.mdb->insertsWaiting() == 0) {
    c.rdb->shutDown(shut);
    return;
  }
  const std::string why =
      fmt::format("stop not honoured within {}: MongoDB inserts waiting", limit);
  // The failure first, so that every consumer not waiting cuts its user at
  // once; then, while Redis is healthy, the passes waiting on an insert are
  // put back before the sockets are shut.
  c.health.fail(Health::Store::Mongo, why);
  if (c.health.failedStore() != Health::Store::Redis) putBackStuckPasses(c);
  c.rdb->shutDown(shut);
  for (const std::string& user : c.inflight.users()) {
    logLine(fmt::format("Not back in llindex: {} - {}\n", escaped(user), why));
  }
  gaveUp_.store(true);
  abandonWorkers(c);
}

void RunGrace::arm(const std::shared_ptr<RunContext>& ctx) {
  // The context weakly: the action is kept by the context's own stop request.
  armStopGrace(ctx->stopRequest(), limit_,
               [self = shared_from_this(), weak = std::weak_ptr<RunContext>(ctx)] {
                 if (const std::shared_ptr<RunContext> c = weak.lock()) self->expired(*c);
               });
}

void RunGrace::end() {
  MutexLock lock(endMu_);
  ended_ = true;
}

}  // namespace vardek
