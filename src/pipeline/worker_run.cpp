#include "pipeline/worker_run.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <utility>

#include "pipeline/consumer.h"
#include "pipeline/producer.h"
#include "pipeline/remover.h"
#include "stores/redis_lease.h"

namespace vardek {

WorkerRun::WorkerRun(std::shared_ptr<RunContext> ctx) : ctx_(std::move(ctx)) {
  RunContext& c = *ctx_;
  const RunSettings& settings = c.settings;
  c.leases.start(settings.lease, settings.leaseToken, c.rdb);
  c.popped.start(settings.leaseToken, settings.popDue, popBatchFor(c.size()), c.rdb);
  const int64_t n = c.size();
  threads_.reserve(static_cast<size_t>(n) * 3);
  for (int64_t i = 0; i < n; ++i) {
    threads_.emplace_back(producer, i, ctx_);
    threads_.emplace_back(consumer, i, ctx_);
    threads_.emplace_back(remover, i, ctx_);
  }
}

WorkerRun::~WorkerRun() {
  if (!threads_.empty()) drainAndJoin();
}

bool WorkerRun::waitProducers(const std::function<void(int64_t)>& afterEach) {
  if (producersDone_) return true;
  Slots& s = ctx_->slots;
  bool allTrue = true;
  for (int64_t i = 0; i < s.size(); ++i) {
    allTrue = s.done[i].recv() == std::optional<bool>(true) && allTrue;
    if (afterEach) afterEach(i);
    s.done[i].close();
  }
  producersDone_ = true;
  return allTrue;
}

// Once every user handed out is finished: the queue left by producers that
// ended without a stop (none, unless a failure ended them) goes back, and the
// records of the last passes are cleared, in one script each; the renewer
// ends. A clearing that failed leaves the records to come due.
void WorkerRun::waitInFlight() {
  RunContext& c = *ctx_;
  c.wg.wait();
  if (recordsClosed_) return;
  recordsClosed_ = true;
  // Nothing owed, no connection: a Redis that could not be dialled is not
  // dialled once more at the end.
  if (!c.popped.owesRedis()) {
    c.popped.stop();
    return;
  }
  std::unique_ptr<RedisConn> conn = c.rdb->borrow();
  putBackQueue(c, *conn);
  // A clearing that failed only brings finished users back once more.
  if (c.popped.clearFinished(*conn).ok()) conn->release();
  c.popped.stop();
}

void WorkerRun::drainAndJoin() {
  waitProducers();
  waitInFlight();
  Slots& s = ctx_->slots;
  for (int64_t i = 0; i < s.size(); ++i) {
    s.consume[i].close();
    s.remove[i].close();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  ctx_->leases.stop();
  ctx_->popped.stop();
}

void WorkerRun::detach() {
  ctx_->leases.stop();
  ctx_->popped.stop();
  for (std::thread& t : threads_) t.detach();
  threads_.clear();
}

void abandonWorkers(RunContext& ctx) {
  // A producer waiting at its hand-off to a consumer that never takes the
  // record again keeps its done signal: the closed channel ends that wait.
  for (int64_t i = 0; i < ctx.slots.size(); ++i) ctx.slots.done[i].close();
  ctx.wg.abandon();
}

}  // namespace vardek
