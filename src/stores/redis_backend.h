// What a RedisPool lends its connections from: one node's pool
// (RedisNodePool, redis_node.h) or a cluster's (RedisCluster,
// redis_cluster.h). The pool picks one when it is made (openRedisBackend)
// and forwards every call to it; nothing above asks which it is.
//
// Internal to the stores layer. Every member function is safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/redis.h"
#include "stores/redis_address.h"

namespace vardek {

class RedisBackend {
 public:
  virtual ~RedisBackend() = default;

  // A connection, failed when none could be had (RedisPool::borrow).
  virtual std::unique_ptr<RedisConn> borrow() = 0;
  // A connection to the node at hostPort alone; a node's pool lends its own.
  virtual std::unique_ptr<RedisConn> borrowNode(const std::string& hostPort) = 0;
  // The masters serving slots (a cluster); empty for one node.
  virtual std::vector<RedisClusterMaster> masters() = 0;
  virtual int64_t openCount() = 0;
  // Closes the idle connections; borrowed ones close on release.
  virtual void close() = 0;
  // Fails every open connection and every later borrow with why.
  virtual void shutDown(const Error& why) = 0;
};

// The backend of address as parsed (with parsed, the parse's error: every
// connection of the backend then fails with it).
std::shared_ptr<RedisBackend> openRedisBackend(const RedisAddress& address, const Error& parsed,
                                               const RedisPoolSettings& settings);

}  // namespace vardek
