// The inside of a borrowed Redis connection, shared by the connection's own
// code (redis_conn.cpp) and the pool's (redis_pool.cpp); the layers above
// use RedisConn in redis.h.
//
// A connection wraps one hiredis context. hiredis keeps its own output buffer
// (queue appends to it, flush writes it out) and records its first I/O or
// protocol error in the context; the connection turns that error into its
// recorded failure and frees the context at once, which closes the socket.
// Every later operation returns the recorded failure and touches nothing.
//
// Used by the one worker that borrowed it; not safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/redis.h"
#include "stores/redis_link.h"

struct redisReply;

namespace vardek {

// The steps of a dial, shared with the master's lookup through the
// sentinels (redis_sentinel.cpp).
//
// Connects to host:port under the connect limit limitMs, which stays the
// socket's timeout for the set-up; TCP keepalive on. With tls on, the TLS
// handshake follows, done within the same limit from the connect's start,
// before anything is sent. The errors name host:port, masked.
Error connectRedis(const std::string& hostPort, const RedisTls& tls, int limitMs,
                   std::unique_ptr<RedisLink>* out);
// One command on a new connection, before it is handed out, done by due
// (the dial's start plus the connect limit limitMs): the write under the
// socket's send timeout, the reply through the read loop. An error reply is
// the error, with the server's text (kRedisServer). A silence, or a reply
// not complete by due, sets *silent: the path is silent like after any
// other deadline. With out given, a reply other than an error is handed
// over there, for the caller to free.
Error setUpCommand(RedisLink& c, const std::vector<std::string>& args, int limitMs,
                   std::chrono::steady_clock::time_point due, bool* silent,
                   redisReply** out = nullptr);
// AUTH with a's password (and ACL user) when it has one, as setUpCommand
// sends it. A refused AUTH is shown by its error code word alone
// ("WRONGPASS"), as a dial error (kRedisConn).
Error authenticateRedis(RedisLink& c, const RedisAddress& a, int limitMs,
                        std::chrono::steady_clock::time_point due, bool* silent);

// Dials a.hostPort and sets the new connection up (AUTH, SELECT) under the
// connect limit of limits; from then on its I/O deadline holds. A refused
// AUTH or SELECT fails the dial with the server's answer, the password
// masked. A silent server sets *silent.
Error dialRedis(const RedisAddress& a, const RedisPoolSettings& limits,
                std::unique_ptr<RedisLink>* out, bool* silent);

struct RedisConnState {
  std::shared_ptr<RedisPoolState> pool;
  std::unique_ptr<RedisLink> link;  // null once failed or released
  bool counted = false;             // counts as open in the pool
  bool released = false;
  Error failure;
  int64_t queued = 0;  // commands appended but not yet flushed
  int64_t unread = 0;  // commands flushed whose replies are not yet read
  // The last flush's start plus the I/O limit: every reply flushed so far is
  // due by then.
  std::chrono::steady_clock::time_point replyDue;
  bool replyStarted = false;  // reply bytes came since the last flush began

  // The recorded failure; else, once a deadline passed on another
  // connection of the pool, that failure, recorded here too.
  Error usable();
  Error append(const std::vector<std::string>& args);
  Error flush();
  // Reads the reply of the oldest unread command; an error reply is its error.
  RedisResult readResult();
  // Reads and drops the replies of every command flushed so far.
  Error discard();
  RedisResult command(const std::vector<std::string>& args);
  // Closes the socket; the pool stops counting it.
  void close();

 private:
  Error readReply(redisReply** out);
  Error fail();
  Error failDeadline();
  Error failWith(std::string text);
};

}  // namespace vardek
