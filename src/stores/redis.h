// Redis access: a connection pool on hiredis, connections that record their
// first failure, and the two reply conversions the producer needs.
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
#include <string_view>
#include <vector>

#include "base/error.h"

struct redisReply;

namespace vardek {

// Error codes of this file (Error::code()).
inline constexpr int kRedisNil = 101;     // the null reply ("redis: nil returned")
inline constexpr int kRedisServer = 102;  // an error reply of the server
inline constexpr int kRedisType = 103;    // a reply of an unexpected kind
inline constexpr int kRedisConn = 104;    // dial, write, read or protocol failure
inline constexpr int kRedisClosed = 105;  // borrow from a closed pool

bool isNilError(const Error& e);
// True for a failure of the connection itself (dial, lost connection,
// deadline, closed pool), as opposed to a reply the server gave.
bool isConnectionError(const Error& e);
// True for an error reply about one key's data (WRONGTYPE: the key holds
// another type), as opposed to one about the server or the session (NOPERM,
// OOM, READONLY, LOADING, NOAUTH, ...), after which the run cannot go on.
bool isKeyError(const Error& e);

// One reply of the server; owns the hiredis reply. Empty when the command failed.
class RedisReply {
 public:
  RedisReply() = default;
  explicit RedisReply(redisReply* r);
  RedisReply(RedisReply&&) noexcept;
  RedisReply& operator=(RedisReply&&) noexcept;
  RedisReply(const RedisReply&) = delete;
  RedisReply& operator=(const RedisReply&) = delete;
  ~RedisReply();

  const redisReply* get() const { return reply_; }

 private:
  redisReply* reply_ = nullptr;
};

// A reply with the error of its command.
struct RedisResult {
  RedisReply reply;
  Error err;
};

// Reply as text: the error passed on; null reply -> the null-reply error;
// bulk or simple string -> its text; error reply -> that error; else a type error.
Error replyText(const RedisResult& r, std::string* out);
// Reply as integer: the error passed on; error reply -> that error; else a type error.
Error replyInteger(const RedisResult& r, int64_t* out);
// Reply as list of texts: an array of bulk strings, null elements as "".
Error replyList(const RedisResult& r, std::vector<std::string>* out);

// A Redis address as -r takes it: either host:port, used exactly as given,
// or redis://[[user]:password@]host:port[/db] with the user and password
// percent-decoded.
struct RedisAddress {
  std::string hostPort;  // what the dial connects to
  std::string user;      // the ACL user; empty: AUTH with the password alone
  std::string password;
  bool hasPassword = false;
  int64_t db = -1;  // SELECT this database when not negative
};

// Parses an address; a redis:// address that breaks the form is an error
// (with the dial's error code), whose text never holds the password. Any
// other text is taken as host:port unchanged.
Error parseRedisAddress(const std::string& address, RedisAddress* out);

class RedisPool;
struct RedisPoolState;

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

 private:
  friend class RedisPool;
  struct Impl;
  explicit RedisConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Pool settings, fixed.
struct RedisPoolSettings {
  static constexpr int kMaxIdle = 128;         // idle connections kept; more close the oldest
  static constexpr int kMaxOpen = 1000;        // borrowed plus idle, dialling included
  static constexpr int kIdleTimeoutMs = 1000;  // idle this long or longer: closed, not reused
  // A peer that goes silent (a partition, a hung server, a firewall that
  // drops) must not hold a worker for ever: a dial that has not connected
  // within kConnectTimeoutMs fails, and so does every read or write that has
  // made no progress within kIoTimeoutMs; such a command fails the connection
  // like a lost one, and from then on every other connection of the pool
  // fails with it at its next operation, and every borrow at once. TCP
  // keepalive probes every connection as well.
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kIoTimeoutMs = 60000;
};

class RedisPool {
 public:
  // address as parseRedisAddress takes it; nothing is dialled here. A new
  // connection sends AUTH (with a password) and SELECT (with a database)
  // under the connect limit before it is handed out; a refused one fails the
  // connection with the server's answer.
  explicit RedisPool(std::string address);
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Never fails outright: a dial failure or a closed pool gives a failed
  // connection whose every operation returns that error. Waits without limit
  // while kMaxOpen connections are open.
  std::unique_ptr<RedisConn> borrow();
  // Connections open now: borrowed plus idle.
  int64_t openCount() const;
  // Closes the idle connections; borrowed ones close on release.
  void close();

 private:
  std::shared_ptr<RedisPoolState> state_;
};

}  // namespace vardek
