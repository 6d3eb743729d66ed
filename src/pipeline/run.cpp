#include "pipeline/run.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <utility>

#include "pipeline/consumer.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "pipeline/lease.h"
#include "pipeline/producer.h"
#include "pipeline/remover.h"
#include "pipeline/slots.h"
#include "pipeline/waitgroup.h"
#include "stores/redis_lease.h"

namespace vardek {
namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name) == 0 ? name : "";
}

}  // namespace

WorkerRun::WorkerRun(int64_t n, RunSettings settings) : n_(n > 0 ? n : 0) {
  if (!settings.onErrorLimit) settings.onErrorLimit = requestStop;
  // The token is settled before the settings move into the shared copy, so the renewer and the
  // workers use the same one.
  if (settings.lease > Duration::zero() && settings.leaseToken.empty()) {
    settings.leaseToken = newLeaseToken(hostName());
  }
  leases.start(settings.lease, settings.leaseToken);
  // Each worker holds the settings for as long as it runs, also past the end
  // of this object when the run driver detaches them.
  const auto shared = std::make_shared<const RunSettings>(std::move(settings));
  count.init(n);
  health.reset();
  createSlots(n);
  threads_.reserve(static_cast<size_t>(n_) * 3);
  for (int64_t i = 0; i < n_; ++i) {
    threads_.emplace_back(producer, i, shared);
    threads_.emplace_back(consumer, i, shared);
    threads_.emplace_back(remover, i, shared);
  }
}

WorkerRun::~WorkerRun() {
  if (!threads_.empty()) drainAndJoin();
}

bool WorkerRun::waitProducers(const std::function<void(int64_t)>& afterEach) {
  if (producersDone_) return true;
  const std::shared_ptr<Slots> s = slots();
  bool allTrue = true;
  for (int64_t i = 0; i < n_; ++i) {
    // recv stands left of && so that each producer's signal is still taken after an earlier one
    // was not true.
    allTrue = s->done[i].recv() == std::optional<bool>(true) && allTrue;
    if (afterEach) afterEach(i);
    s->done[i].close();
  }
  producersDone_ = true;
  return allTrue;
}

void WorkerRun::waitInFlight() {
  wg.wait();
}

void WorkerRun::drainAndJoin() {
  waitProducers();
  waitInFlight();
  const std::shared_ptr<Slots> s = slots();
  for (int64_t i = 0; i < n_; ++i) {
    s->consume[i].close();
    s->remove[i].close();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Comes after the joins, so the renewer outlives the last remover, which may still release a
  // lease.
  leases.stop();
}

void WorkerRun::detach() {
  leases.stop();
  for (std::thread& t : threads_) t.detach();
  threads_.clear();
}

void abandonWorkers() {
  // A producer waiting at its hand-off to a consumer that never takes the
  // record again keeps its done signal: the closed channel ends that wait.
  if (const std::shared_ptr<Slots> s = slots()) {
    for (int64_t i = 0; i < s->size(); ++i) s->done[i].close();
  }
  wg.abandon();
}

}  // namespace vardek
