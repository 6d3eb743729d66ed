// The pool's face (redis.h): the address parsed once, the backend chosen by
// its form, and the one command() of every connection.
#include <memory>
#include <utility>

#include "stores/redis.h"
#include "stores/redis_backend.h"
#include "stores/redis_cluster.h"
#include "stores/redis_node.h"

namespace vardek {

RedisResult RedisConn::command(const std::vector<std::string>& args) {
  RedisResult res;
  if (!(res.err = queue(args)).ok()) return res;
  // A failed flush fails the connection: the reply below says so, as sent.
  (void)flush();
  // Replies of commands flushed earlier come first; ours is the last one.
  while (pending() > 1) (void)nextReply();
  return nextReply();
}

std::shared_ptr<RedisBackend> openRedisBackend(const RedisAddress& address, const Error& parsed,
                                               const RedisPoolSettings& settings) {
  if (parsed.ok() && address.cluster) return std::make_shared<RedisCluster>(address, settings);
  return std::make_shared<RedisNodePool>(address, parsed, settings);
}

namespace {

std::shared_ptr<RedisBackend> backendOf(const std::string& text,
                                        const RedisPoolSettings& settings) {
  RedisAddress address;
  const Error parsed = parseRedisAddress(text, &address);
  return openRedisBackend(address, parsed, settings);
}

}  // namespace

RedisPool::RedisPool(const std::string& address, RedisPoolSettings settings)
    : settings_(settings), backend_(backendOf(address, settings)) {}

RedisPool::~RedisPool() {
  close();
}

std::unique_ptr<RedisConn> RedisPool::borrow() {
  return backend_->borrow();
}

std::vector<RedisClusterMaster> RedisPool::clusterMasters() const {
  return backend_->masters();
}

std::unique_ptr<RedisConn> RedisPool::borrowNode(const std::string& hostPort) {
  return backend_->borrowNode(hostPort);
}

int64_t RedisPool::openCount() const {
  return backend_->openCount();
}

void RedisPool::close() {
  backend_->close();
}

void RedisPool::shutDown(const std::string& why) {
  backend_->shutDown(Error(why, kRedisConn));
}

}  // namespace vardek
