// The pool of one Redis node's connections and the connection it lends: the
// RedisBackend of a plain, redis:// or sentinel address, and of each node of
// a cluster (redis_cluster.h). The pool lives behind a shared_ptr that every
// borrowed connection also holds, so a connection may be released after the
// RedisPool itself is gone. Internal to the stores layer; the layers above
// use RedisPool and RedisConn in redis.h.
//
// One mutex guards the idle list, the open count, the closed flag and the
// recorded silence; one condition variable wakes borrowers that wait because
// kMaxOpen connections are open. A borrow takes one grant under the lock: an
// idle connection, a dial slot or a wait. The test of an idle connection
// and the dial (with AUTH and SELECT) run after the lock is
// released; the open count is raised with the dial slot, so a connection
// being dialled counts against the limit. Every way out of a counted
// connection goes through one uncount, which wakes one waiting borrower.
//
// The descriptor of every open connection (borrowed or idle) is registered
// under the same mutex from its dial to its close, which takes the mutex
// too: shutDown, the one operation that touches another thread's socket,
// only ever calls shutdown(2) on a descriptor that is still that socket.
//
// The idle list is ordered by release time, most recent first: a borrow tests
// and hands out the front, the idle timeout and the idle limit close from the
// back.
//
// A sentinel address keeps the master of its first dial: a later dial that
// the sentinels send to another one, or that finds that first master
// following another as a replica, is a failover, which becomes the pool's
// recorded failure as a deadline does: what the old master took meanwhile
// may be lost, so no connection of the pool writes on. The most replicas that
// a dial's ROLE listed online are the number a write waits for (WAIT), never
// fewer later: a replica that the sentinels promote leaves the old master's
// list first, and a write that the others alone hold is lost with it.
//
// A connection wraps one link (redis_link.h). hiredis keeps its own output
// buffer (queue appends to it, flush writes it out) and records its first
// I/O or protocol error in the context; the connection turns that error
// into its recorded failure and drops the link at once, which closes the
// socket. Every later operation returns the recorded failure and touches
// nothing.
//
// Every member function of the pool is safe from any thread; a connection
// is used by the one worker that borrowed it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "stores/redis.h"
#include "stores/redis_address.h"
#include "stores/redis_backend.h"
#include "stores/redis_error.h"
#include "stores/redis_link.h"
#include "stores/redis_sentinel.h"

struct redisReply;

namespace vardek {

class RedisNodeConn;

class RedisNodePool final : public RedisBackend,
                            public std::enable_shared_from_this<RedisNodePool> {
 public:
  using Clock = std::chrono::steady_clock;

  // parsed: the address's parse error, with which every dial fails.
  RedisNodePool(const RedisAddress& address, const Error& parsed,
                const RedisPoolSettings& settings);

  // RedisBackend.
  std::unique_ptr<RedisConn> borrow() override EXCLUDES(mu);
  std::unique_ptr<RedisConn> borrowNode(const std::string&) override { return borrow(); }
  std::vector<RedisClusterMaster> masters() override { return {}; }
  int64_t openCount() override EXCLUDES(mu);
  void close() override EXCLUDES(mu);
  // Records why as the pool's silence (every later operation and borrow
  // fails with it, no dial is made) and shuts down, with shutdown(2), the
  // socket of every open connection, so that a worker waiting in a read or a
  // write returns at once. The sockets are closed by their owners only.
  void shutDown(const Error& why) override EXCLUDES(mu);

  // Records the first failure that fails the whole pool (a deadline that
  // passed, a failover); later ones keep it.
  void markSilent(const Error& e) EXCLUDES(mu);
  // Closes a connection (null: nothing) and forgets its descriptor under
  // the lock shutDown takes, so that shutDown never acts on a descriptor
  // number already closed and perhaps reused; uncounts it when counted.
  void closeConn(std::unique_ptr<RedisLink> link, bool counted) EXCLUDES(mu);
  // The recorded silence, or no error. Cheap while there is none.
  Error silenceError() EXCLUDES(mu) {
    if (!silent.load()) return Error();
    MutexLock lock(mu);
    return silence;
  }
  // A released connection, still counted, back to the idle list (closed
  // instead once the pool is closed); the idle limit closes the oldest.
  void giveBack(std::unique_ptr<RedisLink> link) EXCLUDES(mu);

  // All set once, by the constructor.
  const RedisPoolSettings settings;
  const RedisAddress address;
  const Error addressError;  // a malformed address: every dial fails with it
  // The replicas a write waits for: the most a sentinel dial found online;
  // 0 for another address.
  std::atomic<int64_t> replicas{0};

 private:
  friend class RedisNodeConn;

  struct IdleConn {
    std::unique_ptr<RedisLink> link;
    Clock::time_point releasedAt;
  };

  // What a borrow gets under the lock.
  struct Grant {
    enum class Kind { Idle, Dial, Closed, Silent };
    Kind kind = Kind::Closed;
    std::unique_ptr<RedisLink> link;  // for Idle: the connection, still counted
    Clock::time_point releasedAt;     // for Idle: when it was given back
  };

  // A sentinel dial's master: the first one becomes the run's; another one
  // later, or the first one following another as a replica, is a failover,
  // recorded as the pool's failure and returned. Raises the replicas to
  // wait for to a master's answer.
  Error noteMaster(const SentinelMaster& m) EXCLUDES(mu);
  // Whether the sentinels now name another master than the first dial's
  // (asked of each of them): the failover, recorded as noteMaster does; no
  // error for another address, before a first dial, or while they all
  // still name it.
  Error masterMoved() EXCLUDES(mu);
  // A connection newly dialled, registered for shutDown; false (and the
  // connection closed and uncounted) once the pool was shut down.
  bool adopt(std::unique_ptr<RedisLink>& link) EXCLUDES(mu);
  // One connection that counted as open no longer does (closed, failed or
  // never dialled): a borrower waiting for room may go on.
  void uncount() EXCLUDES(mu);
  // Once a deadline passed, says so; else the most recently released idle
  // connection that has not timed out, else (pool closed) says so, else a
  // dial slot (the open count raised for the connection to be dialled),
  // else waits until a connection is released or closed and tries again.
  Grant grant() EXCLUDES(mu);
  // The connection a grant gives; null when the borrow must start over.
  std::unique_ptr<RedisNodeConn> granted(Grant grant) EXCLUDES(mu);
  // A dial slot made good: the link dialled and set up, or, failed, no
  // longer counted and the connection failed with the dial's error.
  void dialInto(RedisNodeConn& c) EXCLUDES(mu);
  // The dial of a sentinel address, its master held against the pool's
  // first one.
  Error dialSentinel(std::unique_ptr<RedisLink>* link) EXCLUDES(mu);
  // An idle connection fit to hand out again; null when it is not.
  std::unique_ptr<RedisNodeConn> reused(Grant& grant) EXCLUDES(mu);

  void uncountLocked() REQUIRES(mu);
  // Closes one connection that counted as open.
  void closeLocked(std::unique_ptr<RedisLink> link) REQUIRES(mu);
  // Closes idle connections released kIdleTimeoutMs ago or earlier.
  void pruneLocked(Clock::time_point now) REQUIRES(mu);
  Grant grantLocked(MutexLock& lock) REQUIRES(mu);
  Error failoverLocked(const std::string& now) REQUIRES(mu);

  Mutex mu;
  CondVar released;                          // a connection went back or was closed
  std::deque<IdleConn> idle GUARDED_BY(mu);  // most recently released first
  int64_t open GUARDED_BY(mu) = 0;           // borrowed + idle + dialling
  bool closed GUARDED_BY(mu) = false;
  Error silence GUARDED_BY(mu);          // the first deadline that passed
  std::set<int> sockets GUARDED_BY(mu);  // descriptors of the open connections
  std::string master GUARDED_BY(mu);     // a sentinel address: the first dial's
  std::atomic<bool> silent{false};       // silence is set; read without mu
};

// A borrowed connection of a node's pool.
class RedisNodeConn final : public RedisConn {
 public:
  explicit RedisNodeConn(std::shared_ptr<RedisNodePool> pool);
  ~RedisNodeConn() override;

  Error queue(const std::vector<std::string>& args) override;
  Error flush() override;
  RedisResult nextReply() override;
  Error discardReplies() override;
  void release() override;
  std::vector<std::string> confirmation() const override;
  Error confirmed(const std::vector<std::string>& wait, const RedisResult& r) override;
  const Error& failure() const override { return failure_; }
  std::string server() const override;
  std::string tlsSession() const override;
  bool slotBound() const override { return false; }

 private:
  friend class RedisNodePool;

  int64_t pending() const override { return queued_ + unread_; }
  // The recorded failure; else, once a deadline passed on another
  // connection of the pool, that failure, recorded here too.
  Error usable();
  // Reads the reply of the oldest unread command; an error reply is its error.
  RedisResult readResult();
  Error readReply(redisReply** out);
  // Records the link's error (or a text) as this connection's failure and
  // closes the socket.
  Error fail();
  Error failDeadline();
  Error failWith(std::string text, int code = kRedisConn);
  // Closes the socket; the pool stops counting it.
  void close();

  std::shared_ptr<RedisNodePool> pool_;
  std::unique_ptr<RedisLink> link_;  // null once failed or released
  bool counted_ = false;             // counts as open in the pool
  bool released_ = false;
  Error failure_;
  int64_t queued_ = 0;  // commands appended but not yet flushed
  int64_t unread_ = 0;  // commands flushed whose replies are not yet read
  // The last flush's start plus the I/O limit: every reply flushed so far is
  // due by then.
  std::chrono::steady_clock::time_point replyDue_;
  bool replyStarted_ = false;  // reply bytes came since the last flush began
};

}  // namespace vardek
