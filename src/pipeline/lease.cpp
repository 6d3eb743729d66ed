/*
 * Keeps a table of held leases and renews them in Redis from one timer thread. hold enters a
 * lease, renewOnce pushes its local deadline forward after each confirmed renewal, and drop takes
 * it out; lost reads only atomics and the clock, so a consumer can ask without the table's lock.
 * recoverDue is a separate path with its own mutex, run on the caller's connection. start must
 * come before hold, since hold adds the lifetime that start sets.
 */
#include "pipeline/lease.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/health.h"
#include "stores/redis.h"
#include "stores/redis_lease.h"
#include "stores/redis_popped.h"

namespace vardek {

namespace {

int64_t sinceEpoch(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Lease::Lease(std::string user, std::chrono::steady_clock::time_point until)
    : user_(std::move(user)), untilNs_(sinceEpoch(until)) {}

bool Lease::lost() const {
  // The deadline counts even when no renewal reports anything: with a stalled renewer the lease
  // turns lost by itself.
  return lost_.load() || sinceEpoch(std::chrono::steady_clock::now()) >= untilNs_.load();
}

Leases::~Leases() {
  stop();
}

void Leases::start(Duration lifetime, std::string token, std::shared_ptr<RedisPool> pool) {
  stop();
  if (lifetime <= Duration::zero()) return;
  pool_ = std::move(pool);
  lifetime_ = lifetime;
  token_ = std::move(token);
  millis_ = leaseMillis(lifetime);
  {
    MutexLock lock(recoverMu_);
    nextRecover_ = {};
  }
  // A third of the lifetime: a renewal that has to wait for a slow server
  // still has two thirds left before the lease would run out.
  renewer_.start(lifetime / 3, [this] { renewOnce(); });
}

void Leases::stop() {
  {
    MutexLock lock(mu_);
    // Emptied before the renewer ends, so a pass that begins meanwhile finds nothing to renew.
    held_.clear();
  }
  renewer_.stop();
  // Reset only after the renewer has ended, because renewOnce reads lifetime_ without a lock.
  lifetime_ = Duration::zero();
}

std::shared_ptr<Lease> Leases::hold(const std::string& user,
                                    std::chrono::steady_clock::time_point sentAt) {
  // Counting from the send gives the reply's delay away: with a lifetime of 30 s and an answer
  // after 2 s, 28 s remain here.
  auto lease = std::make_shared<Lease>(user, sentAt + lifetime_);
  MutexLock lock(mu_);
  held_.emplace(lease.get(), lease);
  return lease;
}

void Leases::drop(const std::shared_ptr<Lease>& lease) {
  MutexLock lock(mu_);
  held_.erase(lease.get());
}

void Leases::lose(Lease& lease, const std::string& why) {
  // The exchange lets one caller through, so threads that race here still write a single line.
  if (lease.lost_.exchange(true)) return;
  const std::string line =
      fmt::format("Lease lost: {} - {}\n", escaped(why), escaped(lease.user()));
  logLine(line);
  tellJournal(line);
}

bool Leases::isHeld(Lease& lease) {
  MutexLock lock(mu_);
  return held_.count(&lease) != 0;
}

Error Leases::recoverDue(RedisConn& conn) {
  MutexLock lock(recoverMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now < nextRecover_) return Error();
  // Moved on before the scripts run, so a failed try uses up its interval too.
  nextRecover_ = now + kRecoverEvery;
  std::vector<std::string> users;
  if (Error e =
          recoverPoppedReply(runPoppedScript(conn, recoverPoppedCommand(kRecoverBatch)), &users);
      !e.ok()) {
    return e;
  }
  for (const std::string& user : users) {
    logLine(fmt::format("Back in llindex: {} - the run that popped it did not finish it\n",
                        escaped(user)));
  }
  if (!on()) return Error();
  if (Error e = leaseRecoverReply(runLeaseScript(conn, leaseRecoverCommand(kRecoverBatch)), &users);
      !e.ok()) {
    return e;
  }
  for (const std::string& user : users) {
    logLine(fmt::format("Back in llindex: {} - the lease it waited on ended\n", escaped(user)));
  }
  return Error();
}

size_t Leases::heldCount() {
  MutexLock lock(mu_);
  return held_.size();
}

void Leases::renewOnce() {
  // Shared copies, so the round trips below run without mu_ and a lease dropped meanwhile stays
  // alive.
  std::vector<std::shared_ptr<Lease>> due;
  {
    MutexLock lock(mu_);
    for (const auto& [ptr, lease] : held_) {
      if (!lease->lost_.load()) due.push_back(lease);
    }
  }
  if (due.empty()) return;
  std::unique_ptr<RedisConn> conn = pool_->borrow();
  for (const std::shared_ptr<Lease>& lease : due) {
    const auto sentAt = std::chrono::steady_clock::now();
    bool ours = false;
    const Error err = leaseRenewReply(
        runLeaseScript(*conn, leaseRenewCommand(*conn, lease->user(), token_, millis_)), &ours);
    if (!err.ok()) {
      // Redis could not be used: no lease of this process can be counted on
      // any more, and the run could not do its job.
      health_.fail(Health::Store::Redis, err.message());
      // Covers the whole pass, also the leases already renewed in it.
      for (const std::shared_ptr<Lease>& l : due) lose(*l, "renew: " + err.message());
      return;
    }
    if (!ours) {
      // A lease released while its renewal was on the way is simply gone.
      if (isHeld(*lease)) lose(*lease, "renew: held by another copy or run out");
      continue;
    }
    lease->untilNs_.store(sinceEpoch(sentAt + lifetime_));
  }
}

}  // namespace vardek
