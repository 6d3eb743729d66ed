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

  // The recorded failure of this connection (dial error included), if any.
  const Error& failure() const;
  // The host:port this connection is open to, as dialled (for a sentinel
  // address: the master the sentinels named); empty once it failed.
  std::string server() const;

 private:
  friend class RedisPool;
  explicit RedisConn(std::unique_ptr<RedisConnState> state);
  std::unique_ptr<RedisConnState> state_;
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
};

class RedisPool {
 public:
  // address as parseRedisAddress takes it; nothing is dialled here. A new
  // connection sends AUTH (with a password) and SELECT (with a database)
  // under the connect limit before it is handed out; a refused one fails the
  // connection with the server's answer. With a sentinel address each new
  // connection first asks the sentinels for the master, and then the master
  // its ROLE (redis_sentinel.h).
  explicit RedisPool(std::string address, RedisPoolSettings settings = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Never fails outright: a dial failure or a closed pool gives a failed
  // connection whose every operation returns that error. Waits without limit
  // while kMaxOpen connections are open.
  std::unique_ptr<RedisConn> borrow();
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
};

}  // namespace vardek
