// Redis access: a connection pool on hiredis and the connections it lends,
// which record their first failure. The address form (redis_address.h), the
// reply conversions (redis_reply.h) and the error codes (redis_error.h) come
// with this header.
//
// The pool (RedisPool) is safe for use from many threads. A connection
// (RedisConn) is used by the one worker that borrowed it.
//
// hiredis writes with write(2): a write to a socket that the server has closed
// comes back as EPIPE, a connection failure, only when the process ignores
// SIGPIPE. That is process-wide policy, set by the run driver (and by the
// tests' fixtures), not here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/redis_address.h"
#include "stores/redis_error.h"
#include "stores/redis_reply.h"

namespace vardek {

class RedisPool;
struct RedisPoolState;
struct RedisConnState;
class RedisCluster;
class RedisClusterConn;

// A borrowed connection. Destroying it releases it to its pool.
class RedisConn {
 public:
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Writes the command, flushes and reads its reply. A server error reply is
  // the command's error but leaves the connection usable.
  RedisResult command(const std::vector<std::string>& args);
  // Appends a command to the write buffer; writes and reads nothing.
  Error queue(const std::vector<std::string>& args);
  // Writes the whole write buffer to the socket.
  Error flush();
  // Reads the reply of the oldest flushed command not yet answered. A server
  // error reply is that command's error but leaves the connection usable.
  RedisResult nextReply();
  // Reads and drops the replies of every command flushed so far.
  Error discardReplies();
  // Back to the pool (pending replies read and dropped); later calls do nothing.
  void release();

  // The command that waits until the master's replicas hold every write
  // sent before it on this connection ("WAIT <n> <ms>", n the most replicas
  // a dial of the pool found online); empty where nothing is waited for: a plain
  // or redis:// address, a cluster, a master without replicas. A failover
  // may drop what the old master took and its replicas did not: a write
  // that every replica holds is on the one the sentinels promote.
  std::vector<std::string> confirmation() const;
  // What r, the reply to wait (as confirmation() gave it), says: no error when every replica
  // confirmed. Else the failover when the sentinels now name another master
  // (recorded for the whole pool, as the dial's), else "wait: <k> of <n>
  // replicas confirmed the writes within <s>s", or the reply's error.
  Error confirmed(const std::vector<std::string>& wait, const RedisResult& r);

  // The recorded failure of this connection (dial error included), if any.
  const Error& failure() const;
  // The host:port this connection is open to, as dialled (for a sentinel
  // address: the master the sentinels named); empty once it failed, and
  // for a cluster's connection, which is open to several.
  std::string server() const;
  // Over TLS, the protocol and the peer as verified ("TLSv1.3, peer
  // localhost verified"); empty in the clear, once failed, and for a
  // cluster's connection.
  std::string tlsSession() const;
  // True for a connection of a redis-cluster:// pool, whose commands go to
  // the nodes of their keys' slots: a script then reaches the keys of one
  // slot only (redis_lease.h).
  bool isCluster() const { return cluster_ != nullptr; }

 private:
  friend class RedisPool;
  explicit RedisConn(std::unique_ptr<RedisConnState> state);
  explicit RedisConn(std::unique_ptr<RedisClusterConn> cluster);
  std::unique_ptr<RedisConnState> state_;
  std::unique_ptr<RedisClusterConn> cluster_;  // set for a cluster's connection
};

// Pool settings: the sizes are fixed, the two limits are values whose
// defaults are the ones a run uses (a test build may shorten them).
struct RedisPoolSettings {
  static constexpr int kMaxIdle = 128;         // idle connections kept; more close the oldest
  static constexpr int kMaxOpen = 1000;        // borrowed plus idle, dialling included
  static constexpr int kIdleTimeoutMs = 1000;  // idle this long or longer: closed, not reused
  // A reused connection is always tested without a round trip; one idle this
  // long or longer is PINGed too. Well above the gap between one worker's
  // release and the next borrow while users flow (microseconds to a few
  // milliseconds of inserts), so those never pay a round trip; and a PING
  // at most once per 100 ms of idleness is a negligible cost where it runs.
  static constexpr int kPingAfterMs = 100;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kIoTimeoutMs = 60000;
  // How long a WAIT for the replicas may take (RedisConn::confirmation):
  // far above a replica's lag on a healthy link (well under a millisecond on
  // one host), far below the I/O limit, which must stay above it.
  static constexpr int kConfirmTimeoutMs = 5000;
  // A peer that goes silent (a partition, a hung server, a firewall that
  // drops) must not hold a worker for ever: a dial that has not connected
  // within connectTimeoutMs fails, and so does every read or write that has
  // made no progress within ioTimeoutMs; such a command fails the connection
  // like a lost one, and from then on every other connection of the pool
  // fails with it at its next operation, and every borrow at once. TCP
  // keepalive probes every connection as well. Both in milliseconds, whole
  // seconds in the texts; neither may be zero.
  int connectTimeoutMs = kConnectTimeoutMs;
  int ioTimeoutMs = kIoTimeoutMs;
  int confirmTimeoutMs = kConfirmTimeoutMs;
};

// A master of a Redis Cluster and the hash slots it serves.
struct RedisClusterMaster {
  std::string hostPort;
  std::string slots;  // the ranges, "0-5460 10923"
  int64_t count = 0;  // how many slots
};

class RedisPool {
 public:
  // address as parseRedisAddress takes it; nothing is dialled here. A new
  // connection sends AUTH (with a password) and SELECT (with a database)
  // under the connect limit before it is handed out; a refused one fails the
  // connection with the server's answer. With a sentinel address each new
  // connection first asks the sentinels for the master, and then the master
  // its ROLE (redis_sentinel.h). A redis-cluster:// address makes a pool per
  // master and lends connections that route each command by its key's slot
  // (redis_cluster.h); the slot map is asked for at the first borrow, and a
  // borrow that cannot get it gives a failed connection.
  explicit RedisPool(std::string address, RedisPoolSettings settings = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Never fails outright: a dial failure or a closed pool gives a failed
  // connection whose every operation returns that error. Waits without limit
  // while kMaxOpen connections are open.
  std::unique_ptr<RedisConn> borrow();
  // A redis-cluster:// pool: the masters serving slots as the slot map
  // stands (asked for at the first borrow), in the order of their first
  // slot; empty for another address, or while no map was had.
  std::vector<RedisClusterMaster> clusterMasters() const;
  // A connection to the cluster node at hostPort alone, for what concerns
  // that node (its ACL); from a plain pool, borrow()'s connection.
  std::unique_ptr<RedisConn> borrowNode(const std::string& hostPort);
  // Connections open now: borrowed plus idle.
  int64_t openCount() const;
  const RedisPoolSettings& settings() const;
  // Closes the idle connections; borrowed ones close on release.
  void close();
  // For a stop that was not honoured in time: shuts down (shutdown(2), not
  // close) the socket of every open connection, so that a worker waiting on
  // one returns at once with a failure of text why, and refuses every later
  // borrow and dial with it. Safe from any thread.
  void shutDown(const std::string& why);

 private:
  std::shared_ptr<RedisPoolState> state_;
  std::shared_ptr<RedisCluster> cluster_;  // set for a redis-cluster:// address
};

}  // namespace vardek
