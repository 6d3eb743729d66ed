// The shared state of a Redis pool, behind a shared_ptr that every borrowed
// connection also holds, so a connection may be released after the pool
// object itself is gone. Internal to the pool (redis_pool.cpp) and its
// connections (redis_conn.cpp); the layers above use RedisPool in redis.h.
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
// Every member function is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "stores/redis.h"
#include "stores/redis_address.h"
#include "stores/redis_link.h"
#include "stores/redis_sentinel.h"

namespace vardek {

struct RedisPoolState {
  using Clock = std::chrono::steady_clock;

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

  RedisPoolState(const std::string& address, const RedisPoolSettings& settings);

  // Records the first failure that fails the whole pool (a deadline that
  // passed, a failover); later ones keep it.
  void markSilent(const Error& e) EXCLUDES(mu);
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
  // Closes a connection (null: nothing) and forgets its descriptor under
  // the lock shutDown takes, so that shutDown never acts on a descriptor
  // number already closed and perhaps reused; uncounts it when counted.
  void closeConn(std::unique_ptr<RedisLink> link, bool counted) EXCLUDES(mu);
  // Records why as the pool's silence (every later operation and borrow
  // fails with it, no dial is made) and shuts down, with shutdown(2), the
  // socket of every open connection, so that a worker waiting in a read or a
  // write returns at once. The sockets are closed by their owners only.
  void shutDown(const Error& why) EXCLUDES(mu);
  // The recorded silence, or no error. Cheap while there is none.
  Error silenceError() EXCLUDES(mu) {
    if (!silent.load()) return Error();
    MutexLock lock(mu);
    return silence;
  }
  // One connection that counted as open no longer does (closed, failed or
  // never dialled): a borrower waiting for room may go on.
  void uncount() EXCLUDES(mu);
  // Once a deadline passed, says so; else the most recently released idle
  // connection that has not timed out, else (pool closed) says so, else a
  // dial slot (the open count raised for the connection to be dialled),
  // else waits until a connection is released or closed and tries again.
  Grant grant() EXCLUDES(mu);
  // A released connection, still counted, back to the idle list (closed
  // instead once the pool is closed); the idle limit closes the oldest.
  void giveBack(std::unique_ptr<RedisLink> link) EXCLUDES(mu);
  int64_t openCount() EXCLUDES(mu);
  // Closes the idle connections; borrowed ones close on release.
  void closeAll() EXCLUDES(mu);

  // All set once, by the constructor.
  RedisPoolSettings settings;
  RedisAddress address;
  Error addressError;  // a malformed address: every dial fails with it
  // The replicas a write waits for: the most a sentinel dial found online;
  // 0 for another address.
  std::atomic<int64_t> replicas{0};

 private:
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

}  // namespace vardek
