// A new link to one Redis node made ready for use: the connect (and TLS
// handshake), the set-up commands (AUTH, SELECT) under the connect limit,
// and the read loop that every reply comes through, the set-up's and a
// borrowed connection's alike (redis_node_conn.cpp).
//
// The errors name host:port, masked; never the password. A deadline that
// passed is an error of the kind kRedisSilent (redis_error.h): the path to
// the server is silent, which the pool records for all its connections.
//
// Pure of shared state; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/redis.h"
#include "stores/redis_address.h"
#include "stores/redis_link.h"

struct redisReply;

namespace vardek {

// How a wait for a reply ended.
enum class RedisWait { Reply, Due, Failed, PollFailed };

// vardek's own read loop: polls for the time left until due, reads what
// came and parses, until a whole reply is there (*reply) or due passes.
// Replies already read with an earlier one are parsed without a wait.
// *started is set once bytes came. Failed leaves hiredis' error in the
// link's context, PollFailed poll's in errno.
RedisWait awaitRedisReply(RedisLink& link, std::chrono::steady_clock::time_point due, void** reply,
                          bool* started);

// Appends a command to the link's output buffer; writes nothing.
Error appendRedisCommand(RedisLink& link, const std::vector<std::string>& args);

// True when the context's last error is a socket timeout that ran out.
bool redisDeadlinePassed(const RedisLink& link);
// The text of the context's first failure other than a deadline.
std::string redisFailureText(const RedisLink& link);
// The texts of a deadline that passed: nothing came within ms, or a reply
// begun was not complete within ms.
std::string redisTimeoutText(int ms);
std::string redisIncompleteText(int ms);

// Connects to host:port under the connect limit limitMs, which stays the
// socket's timeout for the set-up; TCP keepalive on. With tls on, the TLS
// handshake follows, done within the same limit from the connect's start,
// before anything is sent.
Error connectRedis(const std::string& hostPort, const RedisTls& tls, int limitMs,
                   std::unique_ptr<RedisLink>* out);
// One command on a new connection, before it is handed out, done by due
// (the dial's start plus the connect limit limitMs): the write under the
// socket's send timeout, the reply through the read loop. An error reply is
// the error, with the server's text (kRedisServer); a silence, or a reply
// not complete by due, a kRedisSilent error. With out given, a reply other
// than an error is handed over there, for the caller to free.
Error setUpCommand(RedisLink& c, const std::vector<std::string>& args, int limitMs,
                   std::chrono::steady_clock::time_point due, redisReply** out = nullptr);
// AUTH with a's password (and ACL user) when it has one, as setUpCommand
// sends it. A refused AUTH is shown by its error code word alone
// ("WRONGPASS"), as a dial error (kRedisConn).
Error authenticateRedis(RedisLink& c, const RedisAddress& a, int limitMs,
                        std::chrono::steady_clock::time_point due);

// Dials a.hostPort and sets the new connection up (AUTH, SELECT) under the
// connect limit of limits; from then on its I/O deadline holds. A refused
// AUTH or SELECT fails the dial with the server's answer, the password
// masked.
Error dialRedis(const RedisAddress& a, const RedisPoolSettings& limits,
                std::unique_ptr<RedisLink>* out);

}  // namespace vardek
