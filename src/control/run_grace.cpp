#include "control/run_grace.h"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "base/duration.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "control/stop.h"
#include "pipeline/consumer.h"
#include "pipeline/context.h"
#include "pipeline/run.h"

namespace vardek {

Duration runGrace = kStopGrace;

namespace {

// Orders the end of the run and the grace action: the one that comes first
// is whole before the other begins, so no line of a run given up comes
// after its Stop line.
Mutex endMu;
bool runEnded GUARDED_BY(endMu) = false;
std::atomic<bool> gaveUp{false};

void graceExpired(RunContext& c) {
  MutexLock lock(endMu);
  if (runEnded) return;
  const std::string limit = formatDuration(runGrace);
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
  gaveUp.store(true);
  abandonWorkers(c);
}

}  // namespace

void armRunGrace(const std::shared_ptr<RunContext>& ctx) {
  // Weakly: the action is kept by the context's own stop request.
  armStopGrace(std::shared_ptr<StopRequest>(ctx, &ctx->stop), runGrace,
               [weak = std::weak_ptr<RunContext>(ctx)] {
                 if (const std::shared_ptr<RunContext> c = weak.lock()) graceExpired(*c);
               });
}

void endRunGrace() {
  MutexLock lock(endMu);
  runEnded = true;
}

bool runGaveUp() {
  return gaveUp.load();
}

}  // namespace vardek
