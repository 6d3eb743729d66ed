// The dial of a sentinel address (redis-sentinel://): the master's
// host:port asked of the sentinels, then the master dialled and its role
// checked; and the question whether the sentinels now name another master
// than the one a run has been writing to.
//
// Internal to the node pool (redis_node_pool.cpp), which calls it for every new
// connection of an address in the sentinel form; a plain address never
// comes here. Pure of shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "stores/redis.h"
#include "stores/redis_link.h"

namespace vardek {

// What a dial learnt of the server the sentinels named.
struct SentinelMaster {
  std::string hostPort;  // as the sentinels named it; empty when none did
  // The replicas its ROLE listed as online: those that confirm the writes.
  int64_t replicas = 0;
  // For a server that answered ROLE as a replica: the master it names.
  std::string replicaOf;
};

// The master that a's sentinels name, dialled as dialRedis dials a plain
// address (AUTH, SELECT) and asked ROLE; *out is the new connection, ready
// for use, and *master what the dial learnt (also when its ROLE failed it).
// Nothing is kept between calls: each call asks the sentinels again. The
// errors are dial errors (kRedisConn) without the password; a master that
// goes silent gives a kRedisSilent one, and so do sentinels that all do
// (one silent sentinel alone is passed over).
Error dialSentinelMaster(const RedisAddress& a, const RedisPoolSettings& limits,
                         std::unique_ptr<RedisLink>* out, SentinelMaster* master);

// Asks every sentinel of a (each within the connect limit) for the master;
// the first that names another one than master gives it, else "". Every
// sentinel is asked, not only the first that answers: during a failover
// the one that runs it knows the new master before the others hear of it.
std::string sentinelsNameAnother(const RedisAddress& a, const RedisPoolSettings& limits,
                                 const std::string& master);

}  // namespace vardek
