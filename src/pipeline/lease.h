// Leases: the per-user leases in Redis (stores/redis_lease.h) that this
// process holds, and the one renewer thread that keeps them alive.
//
// Copies of vardek on several hosts share the users of one Redis through
// spop; a user whose name is popped by two copies while the first still
// stores its entries would be stored twice. With a lease lifetime set, a
// producer takes the user's lease in the same round trip as its lrange (a
// second one only when the lease key is there already) and registers it
// here; the remover releases it in its flush and drops it from here. Between
// the two the renewer gives every held lease its full lifetime again, every
// third of the lifetime, on one connection of its own: one renewer for the
// process, not one connection per worker index.
//
// A lease that a renewal finds in another token's hands, or could not renew
// (Redis failed), or whose lifetime ran out since the last renewal that got
// through, is lost: the consumer cuts its user between entries, as a stop
// request does, and the remover puts the name back. A lease is never lost
// back: once lost it stays lost until it is dropped.
//
// A user popped while another copy held its lease is recorded in Redis until
// that lease ends; a copy that died holding it never releases it. Before
// its pop a producer asks recoverDue to move the due records back into
// llindex: one round trip at most once a second per process (and always
// before the first pop of a run, so a run that finds llindex empty still
// takes back what came due), never one per user. The same call takes back
// the users popped by a run that died (pipeline/popped.h), with or without
// leases. The lease's record stays a key of its own: its release puts a
// waiting user back at once, which a record of every popped user would do
// to each of them.
//
// Safe for use from any thread. One per run, in the run's context
// (pipeline/context.h).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/ticker.h"

namespace vardek {

class Health;
class RedisConn;
class RedisPool;

// One user's lease as this process holds it.
class Lease {
 public:
  Lease(std::string user, std::chrono::steady_clock::time_point until);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::string& user() const { return user_; }
  // True once the lease cannot be counted on (see above).
  bool lost() const;

 private:
  friend class Leases;
  const std::string user_;
  std::atomic<bool> lost_{false};
  // The lease runs out at the server no earlier than this (steady clock,
  // nanoseconds since its epoch): the send time of the last acquire or
  // renewal that the server confirmed, plus the lifetime.
  std::atomic<int64_t> untilNs_;
};

class Leases {
 public:
  // A renewal that finds Redis failed records it in health.
  explicit Leases(Health& health) : health_(health) {}
  ~Leases();
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // Turns leases on with this lifetime and token and starts the renewer;
  // lifetime zero or below turns them off. Called by the worker run before
  // its first worker starts. The renewer borrows its connection from pool.
  void start(Duration lifetime, std::string token, std::shared_ptr<RedisPool> pool) EXCLUDES(mu_);
  // Ends the renewer and turns leases off. Leases still held are not
  // released: they run out at the server.
  void stop() EXCLUDES(mu_);

  bool on() const { return lifetime_ > Duration::zero(); }
  Duration lifetime() const { return lifetime_; }
  const std::string& token() const { return token_; }
  // The lifetime as the lease scripts take it.
  const std::string& millis() const { return millis_; }

  // Registers a lease whose acquire was sent at sentAt and confirmed.
  std::shared_ptr<Lease> hold(const std::string& user, std::chrono::steady_clock::time_point sentAt)
      EXCLUDES(mu_);
  // The lease was released (or failed to be): no more renewals.
  void drop(const std::shared_ptr<Lease>& lease) EXCLUDES(mu_);
  // Marks the lease lost and writes "Lease lost: <why> - <user>" to the log,
  // once per lease.
  static void lose(Lease& lease, const std::string& why);

  // Moves the names whose record came due back into llindex, on conn: those
  // of the users a run popped and did not finish (pipeline/popped.h), each
  // logged as "Back in llindex: <user> - the run that popped it did not
  // finish it", and with leases on those that waited on a lease, each
  // logged as "Back in llindex: <user> - the lease it waited on ended";
  // does nothing when the last call of this run is less than kRecoverEvery
  // ago. A caller that arrives while another's call is on its way waits for
  // it. An error is a failure of Redis, for the caller to act on.
  [[nodiscard]] Error recoverDue(RedisConn& conn) EXCLUDES(recoverMu_);

  // Leases held now; for tests.
  size_t heldCount() EXCLUDES(mu_);

  static constexpr auto kRecoverEvery = std::chrono::seconds(1);
  // Names moved per call at most: a short script, the rest a second later.
  static constexpr int64_t kRecoverBatch = 1000;

 private:
  void renewOnce() EXCLUDES(mu_);
  bool isHeld(Lease& lease) EXCLUDES(mu_);

  Health& health_;
  // Written by start and stop only, while no worker runs.
  std::shared_ptr<RedisPool> pool_;
  Duration lifetime_{0};
  std::string token_;
  std::string millis_;

  Mutex mu_;
  std::map<Lease*, std::shared_ptr<Lease>> held_ GUARDED_BY(mu_);

  Mutex recoverMu_;  // held through a recovery's round trip
  // The earliest time of the next recovery; the clock's epoch after start.
  std::chrono::steady_clock::time_point nextRecover_ GUARDED_BY(recoverMu_);
  Ticker renewer_;  // last: stopped before the rest goes
};

}  // namespace vardek
