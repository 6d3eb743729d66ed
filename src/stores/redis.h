// Redis access: a connection pool on hiredis and the connections it lends,
// which record their first failure. One interface for the connection, with
// two implementations behind it: a node's (redis_node.h) and a cluster's
// (redis_cluster.h). The address form (redis_address.h), the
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

class RedisBackend;

// A borrowed connection: to one node, or to a cluster, whose connection
// routes each command to the node of its key's slot (redis_cluster.h); the
// pool made it one or the other, and every operation means the same on
// both. Destroying it releases it to its pool. Used by the one worker that
// borrowed it.
class RedisConn {
 public:
  virtual ~RedisConn() = default;
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Writes the command, flushes and reads its reply, the replies of the
  // commands flushed before it read and dropped. A server error reply is
  // the command's error but leaves the connection usable.
  [[nodiscard]] RedisResult command(const std::vector<std::string>& args);
  // Appends a command to the write buffer; writes and reads nothing.
  [[nodiscard]] virtual Error queue(const std::vector<std::string>& args) = 0;
  // Writes the whole write buffer to the socket.
  [[nodiscard]] virtual Error flush() = 0;
  // Reads the reply of the oldest flushed command not yet answered. A server
  // error reply is that command's error but leaves the connection usable.
  // Once the connection failed, each command queued before the failure is
  // answered by it, as sent.
  [[nodiscard]] virtual RedisResult nextReply() = 0;
  // Reads and drops the replies of every command flushed so far.
  [[nodiscard]] virtual Error discardReplies() = 0;
  // Back to the pool (pending replies read and dropped); later calls do nothing.
  virtual void release() = 0;

  // The command that waits until the master's replicas hold every write
  // sent before it on this connection ("WAIT <n> <ms>", n the most replicas
  // a dial of the pool found online); empty where nothing is waited for: a plain
  // or redis:// address, a cluster, a master without replicas. A failover
  // may drop what the old master took and its replicas did not: a write
  // that every replica holds is on the one the sentinels promote.
  virtual std::vector<std::string> confirmation() const = 0;
  // What r, the reply to wait (as confirmation() gave it), says: no error when every replica
  // confirmed. Else the failover when the sentinels now name another master
  // (recorded for the whole pool, as the dial's), else "wait: <k> of <n>
  // replicas confirmed the writes within <s>s", or the reply's error.
  [[nodiscard]] virtual Error confirmed(const std::vector<std::string>& wait,
                                        const RedisResult& r) = 0;

  // The recorded failure of this connection (dial error included), if any.
  virtual const Error& failure() const = 0;
  // The host:port this connection is open to, as dialled (for a sentinel
  // address: the master the sentinels named); empty once it failed, and
  // for a cluster's connection, which is open to several.
  virtual std::string server() const = 0;
  // Over TLS, the protocol and the peer as verified ("TLSv1.3, peer
  // localhost verified"); empty in the clear, once failed, and for a
  // cluster's connection.
  virtual std::string tlsSession() const = 0;
  // True where a script reaches the keys of one slot only, so that the keys
  // one script touches carry the slot's tag (a cluster's connection). Asked
  // by the builders of scripted commands in this layer (redis_lease.h,
  // redis_once.h), never above it.
  virtual bool slotBound() const = 0;

 protected:
  RedisConn() = default;
  // The replies still owed: commands queued or flushed, not yet answered.
  virtual int64_t pending() const = 0;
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

// Lends connections to the Redis of an address: a pool of one node's
// connections (redis_node.h), or a cluster that keeps such a pool per node
// (redis_cluster.h), chosen once, when the pool is made.
class RedisPool {
 public:
  // address as parseRedisAddress takes it, parsed here once; nothing is
  // dialled here. A new
  // connection sends AUTH (with a password) and SELECT (with a database)
  // under the connect limit before it is handed out; a refused one fails the
  // connection with the server's answer. With a sentinel address each new
  // connection first asks the sentinels for the master, and then the master
  // its ROLE (redis_sentinel.h). A redis-cluster:// address makes a pool per
  // master and lends connections that route each command by its key's slot
  // (redis_cluster.h); the slot map is asked for at the first borrow, and a
  // borrow that cannot get it gives a failed connection. A malformed
  // address gives a pool whose every connection fails with its error.
  explicit RedisPool(const std::string& address, RedisPoolSettings settings = {});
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
  const RedisPoolSettings& settings() const { return settings_; }
  // Closes the idle connections; borrowed ones close on release.
  void close();
  // For a stop that was not honoured in time: shuts down (shutdown(2), not
  // close) the socket of every open connection, so that a worker waiting on
  // one returns at once with a failure of text why, and refuses every later
  // borrow and dial with it. Safe from any thread.
  void shutDown(const std::string& why);

 private:
  const RedisPoolSettings settings_;
  std::shared_ptr<RedisBackend> backend_;
};

}  // namespace vardek
