// PoppedUsers: the users this process has popped from llindex and not yet
// finished, and the records that bring them back should the process die
// (stores/redis_popped.h).
//
// The producers share one queue. A producer that finds it empty pops a new
// batch of up to popBatchFor(-c) users in one script, which records each popped
// name as due in the run's due time; the other producers wait for that pop
// and take from its batch. The records of the passes that ended since are
// cleared by the same script, or by the next renewal, or once the run has
// finished its users (endRun), whichever comes first: a finished user costs
// no round trip of its own. One renewer thread gives every record held a
// full due time again every third of it, in one script for all of them. A
// stop puts the queue back into llindex and clears its records in one
// script (putBackQueued).
//
// The batch and the due time bound what a process holds and how long: at
// most a batch of users queued and three per worker index in flight (one
// at each hand-off) carry a record, and a process that dies leaves them out of llindex until their
// records come due (at most the due time after the last renewal) and the
// next recovery of any run moves them back (pipeline/lease.h, at most a
// second later). A record that comes due while its process still works on
// the user (the renewals failed, the process stalled) brings the user back
// all the same: one pass may then run twice, as with a lease run out.
//
// A user popped again while this process has it (inflight.h) shares the one
// record: the record goes once every pop of it has ended.
//
// Safe for use from any thread. One per run, in the run's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/ticker.h"

namespace vardek {

class RedisConn;
class RedisPool;

// How long a record waits for its renewal before it comes due: a minute. A
// renewal goes every twenty seconds, so two may fail before a record of a
// live process comes due; a user of a dead one waits at most this long.
inline constexpr Duration kPopRecordDue = std::chrono::seconds(60);
// The fewest users one pop takes at most: one script on llindex's node per
// this many users (in place of a command per user, which made llindex's
// node the busiest of a cluster), and a death leaves at most this many
// untouched users out of llindex, besides those in flight, until their
// records come due. A stop puts them back at once.
inline constexpr int64_t kPopBatch = 32;
// The most users one pop takes with workers worker indexes: kPopBatch, or
// two per index when that is more, so that the queue outlasts a pop's round
// trip with every producer taking from it (with one per index, half the
// producers of a large -c waited for each pop).
int64_t popBatchFor(int64_t workers);

class PoppedUsers {
 public:
  PoppedUsers() = default;
  ~PoppedUsers();
  PoppedUsers(const PoppedUsers&) = delete;
  PoppedUsers& operator=(const PoppedUsers&) = delete;

  // Sets the run's token, due time and the most users a pop takes
  // (popBatchFor), and starts the renewer, which borrows its connection
  // from pool. Called before the first worker.
  void start(std::string token, Duration due, int64_t batch, std::shared_ptr<RedisPool> pool)
      EXCLUDES(mu_);
  // Ends the renewer; the records still held wait to come due.
  void stop() EXCLUDES(mu_);

  const std::string& token() const { return token_; }

  // What take gave: a user, or none with the pop's error (the null-reply
  // error of an empty llindex included) and whether its command went out.
  struct Taken {
    std::optional<std::string> user;
    Error err;
    bool sent = false;
  };
  // The next queued user, or, with the queue empty, the first of a new batch
  // popped on conn.
  Taken take(RedisConn& conn) EXCLUDES(popMu_, mu_);

  // The pass (or the pop that was not handed on) of user has ended.
  void finished(const std::string& user) EXCLUDES(mu_);

  // Puts the queued users back into llindex and clears their records;
  // *notBack names them when that failed.
  [[nodiscard]] Error putBackQueued(RedisConn& conn, std::vector<std::string>* notBack)
      EXCLUDES(mu_);

  // Clears the records of the passes that have ended; none pending, no
  // command.
  [[nodiscard]] Error clearFinished(RedisConn& conn) EXCLUDES(mu_);

  // Whether anything is owed to Redis: users queued to put back, or
  // records of ended passes to clear.
  bool owesRedis() EXCLUDES(mu_);

  // The users queued now; for tests.
  size_t queuedCount() EXCLUDES(mu_);

 private:
  void renewOnce() EXCLUDES(mu_);
  bool takeQueued(Taken* out) EXCLUDES(mu_);
  std::vector<std::string> takeCleared() EXCLUDES(mu_);
  void giveBackCleared(const std::vector<std::string>& users) EXCLUDES(mu_);

  // Written by start and stop only, while no worker runs.
  std::string token_;
  Duration due_ = kPopRecordDue;
  int64_t batch_ = kPopBatch;
  std::shared_ptr<RedisPool> pool_;

  Mutex popMu_;  // held through a pop's round trip: one pop at a time
  Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  // Users with a record of this process -> pops of it not yet ended.
  std::map<std::string, int> held_ GUARDED_BY(mu_);
  // Users whose records are to be cleared.
  std::vector<std::string> cleared_ GUARDED_BY(mu_);
  Ticker renewer_;  // last: stopped before the rest goes
};

}  // namespace vardek
