// What a Redis failure is: the error codes (Error::code()) that the address,
// the reply conversions, the connection and the pool give, and the three
// questions the workers ask of an error.
//
// Pure functions; safe from any thread.
#pragma once

#include "base/error.h"

namespace vardek {

inline constexpr int kRedisNil = 101;     // the null reply ("redis: nil returned")
inline constexpr int kRedisServer = 102;  // an error reply of the server
inline constexpr int kRedisType = 103;    // a reply of an unexpected kind
inline constexpr int kRedisConn = 104;    // dial, write, read or protocol failure
inline constexpr int kRedisClosed = 105;  // borrow from a closed pool
// A deadline that passed: the server, or the path to it, is silent. A
// connection failure like kRedisConn, and one that fails the whole pool
// (redis_node.h).
inline constexpr int kRedisSilent = 106;

inline bool isNilError(const Error& e) {
  return !e.ok() && e.code() == kRedisNil;
}

// True for a failure of the connection itself (dial, lost connection,
// deadline, closed pool), as opposed to a reply the server gave.
inline bool isConnectionError(const Error& e) {
  return !e.ok() &&
         (e.code() == kRedisConn || e.code() == kRedisClosed || e.code() == kRedisSilent);
}

// True for a deadline that passed: the peer is silent.
inline bool isSilence(const Error& e) {
  return !e.ok() && e.code() == kRedisSilent;
}

// True for an error reply about one key's data (WRONGTYPE: the key holds
// another type), as opposed to one about the server or the session (NOPERM,
// OOM, READONLY, LOADING, NOAUTH, ...), after which the run cannot go on.
inline bool isKeyError(const Error& e) {
  return !e.ok() && e.code() == kRedisServer && e.message().starts_with("WRONGTYPE");
}

}  // namespace vardek
