// The slot map of a Redis Cluster and its nodes' pools (redis_cluster.h).
//
// A refresh asks the nodes in turn, the seeds first and then every node
// learnt since, and installs the first complete answer; a node that fails
// (refused, silent within the connect limit, an error reply) is passed
// over. Only when none answers does the refresh fail, and then the old map
// stays. A MOVED reply updates its one slot at once, so the command it
// answered can go again without a round trip, and asks for the whole map
// too (at most every kRefreshGapMs: a reshard answers many commands with
// MOVED, and one ask tells about them all).
#include "stores/redis_cluster.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "stores/redis_slot.h"

namespace vardek {
namespace {

std::string text(const redisReply* r) {
  return std::string(r->str, r->len);
}

Error slotsError(const std::string& what) {
  return Error("redis cluster: CLUSTER SLOTS: " + what, kRedisType);
}

// host:port of a node entry [host, port, id, ...].
Error nodeOf(const redisReply* n, const std::string& askedHost, std::string* out) {
  if (n->type != REDIS_REPLY_ARRAY || n->elements < 2 ||
      n->element[0]->type != REDIS_REPLY_STRING || n->element[1]->type != REDIS_REPLY_INTEGER) {
    return slotsError("bad node entry");
  }
  std::string host = text(n->element[0]);
  if (host.empty()) host = askedHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  *out = host + ":" + std::to_string(n->element[1]->integer);
  return Error();
}

// The address of a node's pool: the cluster's credentials and TLS settings
// with the node's host:port.
RedisAddress nodeAddress(const RedisAddress& a, const std::string& hostPort) {
  RedisAddress node = a;
  node.hostPort = hostPort;
  node.cluster = false;
  node.seeds.clear();
  return node;
}

std::string hostOf(const std::string& hostPort) {
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Error parseClusterSlots(const redisReply* r, const std::string& askedHost,
                        std::vector<RedisSlotRange>* out) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return slotsError("not an array");
  std::vector<RedisSlotRange> ranges;
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 ||
        e->element[0]->type != REDIS_REPLY_INTEGER || e->element[1]->type != REDIS_REPLY_INTEGER) {
      return slotsError("bad range entry");
    }
    RedisSlotRange range;
    range.first = static_cast<int>(e->element[0]->integer);
    range.last = static_cast<int>(e->element[1]->integer);
    if (range.first < 0 || range.last >= kRedisSlots || range.first > range.last) {
      return slotsError("slot out of range");
    }
    if (Error err = nodeOf(e->element[2], askedHost, &range.master); !err.ok()) return err;
    ranges.push_back(std::move(range));
  }
  if (ranges.empty()) return slotsError("no slot is served");
  *out = std::move(ranges);
  return Error();
}

RedisCluster::RedisCluster(const RedisAddress& address, const RedisPoolSettings& settings)
    : address_(address), settings_(settings), slots_(kRedisSlots) {
  for (std::atomic<int>& s : slots_) s.store(-1);
  MutexLock lock(mu_);
  for (const std::string& seed : address_.seeds) nodeAtLocked(seed);
}

int RedisCluster::nodeAtLocked(const std::string& hostPort) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].hostPort == hostPort) return static_cast<int>(i);
  }
  auto pool = std::make_shared<RedisNodePool>(nodeAddress(address_, hostPort), Error(), settings_);
  if (!shutDown_.ok()) pool->shutDown(shutDown_);
  if (closed_) pool->close();
  nodes_.push_back(Node{hostPort, std::move(pool)});
  return static_cast<int>(nodes_.size() - 1);
}

int RedisCluster::nodeAt(const std::string& hostPort) {
  MutexLock lock(mu_);
  return nodeAtLocked(hostPort);
}

int RedisCluster::nodeOf(int slot) {
  return slots_[slot].load(std::memory_order_relaxed);
}

RedisNodePool& RedisCluster::pool(int node) {
  MutexLock lock(mu_);
  return *nodes_[node].pool;
}

std::string RedisCluster::hostPort(int node) {
  MutexLock lock(mu_);
  return nodes_[node].hostPort;
}

Error RedisCluster::askSlots(const std::string& hostPort, std::vector<RedisSlotRange>* out) {
  std::unique_ptr<RedisConn> conn = pool(nodeAt(hostPort)).borrow();
  const RedisResult r = conn->command({"CLUSTER", "SLOTS"});
  if (!r.err.ok()) return r.err;
  return parseClusterSlots(r.reply.get(), hostOf(hostPort), out);
}

void RedisCluster::install(const std::vector<RedisSlotRange>& ranges) {
  MutexLock lock(mu_);
  std::vector<int> next(kRedisSlots, -1);
  for (const RedisSlotRange& r : ranges) {
    const int node = nodeAtLocked(r.master);
    for (int s = r.first; s <= r.last; ++s) next[s] = node;
  }
  for (int s = 0; s < kRedisSlots; ++s) slots_[s].store(next[s], std::memory_order_relaxed);
  loaded_ = true;
}

Error RedisCluster::load(bool whenMissing) {
  MutexLock one(refreshMu_);
  std::vector<std::string> known;
  {
    MutexLock lock(mu_);
    if (whenMissing && loaded_) return Error();
    asked_ = std::chrono::steady_clock::now();
    for (const Node& n : nodes_) known.push_back(n.hostPort);
  }
  Error last("redis cluster: no node to ask", kRedisConn);
  for (const std::string& hostPort : known) {
    std::vector<RedisSlotRange> ranges;
    last = askSlots(hostPort, &ranges);
    if (!last.ok()) continue;
    install(ranges);
    return Error();
  }
  // The error of the last node asked says why (its address, never a password).
  return last;
}

std::unique_ptr<RedisConn> RedisCluster::borrow() {
  return std::make_unique<RedisClusterConn>(shared_from_this(), ready());
}

std::unique_ptr<RedisConn> RedisCluster::borrowNode(const std::string& hostPort) {
  return pool(nodeAt(hostPort)).borrow();
}

Error RedisCluster::ready() {
  {
    MutexLock lock(mu_);
    if (loaded_) return Error();
  }
  return load(true);
}

Error RedisCluster::refresh() {
  return load(false);
}

void RedisCluster::moved(int slot, const std::string& hostPort) {
  bool askAll = false;
  {
    MutexLock lock(mu_);
    const auto gap = std::chrono::milliseconds(kRefreshGapMs);
    askAll = std::chrono::steady_clock::now() - asked_ >= gap;
  }
  // A failed ask keeps the map as it is. The node asked may not have heard
  // of the move yet (a new owner's word spreads from node to node), so the
  // slot is set after the ask, from the answer that named its new master.
  if (askAll) (void)refresh();
  MutexLock lock(mu_);
  slots_[slot].store(nodeAtLocked(hostPort), std::memory_order_relaxed);
}

std::vector<RedisSlotRange> RedisCluster::ranges() {
  MutexLock lock(mu_);
  std::vector<RedisSlotRange> out;
  for (int s = 0; s < kRedisSlots; ++s) {
    const int node = slots_[s].load(std::memory_order_relaxed);
    if (node < 0) continue;
    if (!out.empty() && out.back().last == s - 1 && out.back().master == nodes_[node].hostPort) {
      out.back().last = s;
      continue;
    }
    out.push_back(RedisSlotRange{s, s, nodes_[node].hostPort});
  }
  return out;
}

std::vector<RedisClusterMaster> RedisCluster::masters() {
  std::vector<RedisClusterMaster> out;
  for (const RedisSlotRange& r : ranges()) {
    auto m = std::find_if(out.begin(), out.end(),
                          [&r](const RedisClusterMaster& x) { return x.hostPort == r.master; });
    if (m == out.end()) m = out.insert(out.end(), RedisClusterMaster{r.master, "", 0});
    if (!m->slots.empty()) m->slots += " ";
    m->slots += r.first == r.last ? std::to_string(r.first)
                                  : std::to_string(r.first) + "-" + std::to_string(r.last);
    m->count += r.last - r.first + 1;
  }
  return out;
}

int64_t RedisCluster::openCount() {
  MutexLock lock(mu_);
  int64_t n = 0;
  for (const Node& node : nodes_) n += node.pool->openCount();
  return n;
}

void RedisCluster::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (const Node& node : nodes_) node.pool->close();
}

void RedisCluster::shutDown(const Error& why) {
  MutexLock lock(mu_);
  if (shutDown_.ok()) shutDown_ = why;
  for (const Node& node : nodes_) node.pool->shutDown(why);
}

}  // namespace vardek
