// The dial of a sentinel address (redis-sentinel://): the master's
// host:port asked of the sentinels, then the master dialled and its role
// checked.
//
// Internal to the pool (redis_pool.cpp), which calls it for every new
// connection of an address in the sentinel form; a plain address never
// comes here. Pure of shared state; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "stores/redis.h"

struct redisContext;

namespace vardek {

// The master that a's sentinels name, dialled as dialRedis dials a plain
// address (AUTH, SELECT) and asked ROLE; *out is the new connection, ready
// for use. Nothing is kept between calls: each call asks the sentinels
// again. The errors are dial errors (kRedisConn) without the password; a
// master that goes silent sets *silent, and so do sentinels that all do
// (one silent sentinel alone is passed over).
Error dialSentinelMaster(const RedisAddress& a, const RedisPoolSettings& limits, redisContext** out,
                         bool* silent);

}  // namespace vardek
