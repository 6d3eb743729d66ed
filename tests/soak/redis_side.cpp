#include "redis_side.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/cluster.h"
#include "support/delay_proxy.h"
#include "support/e2e.h"
#include "support/redis_args.h"
#include "support/sentinel.h"
#include "support/servers.h"

namespace vardek::soak {

namespace {

using std::chrono::milliseconds;

// Every command written to the AOF before its reply, as in the tests.
const std::vector<std::string> kAof = {"--appendonly", "yes", "--appendfsync", "always"};

std::string replyText(const redisReply* r) {
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  if (r->type == REDIS_REPLY_NIL) return "(nil)";
  if (r->str == nullptr) return "";
  return std::string(r->str, r->len);
}

// One server at host:port, on one connection (dialled with a 5 s limit); a
// connection that failed stays failed.
class ServerView : public RedisView {
 public:
  explicit ServerView(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    const timeval limit{5, 0};
    c_ = redisConnectWithTimeout(hostPort.substr(0, colon).c_str(),
                                 std::stoi(hostPort.substr(colon + 1)), limit);
  }
  ~ServerView() override {
    if (c_ != nullptr) redisFree(c_);
  }
  ServerView(const ServerView&) = delete;
  ServerView& operator=(const ServerView&) = delete;

  std::string cmd(const std::vector<std::string>& args) override {
    redisReply* r = send(args);
    if (r == nullptr) return "ERR connection lost";
    std::string text = replyText(r);
    freeReplyObject(r);
    return text;
  }
  std::vector<std::string> list(const std::vector<std::string>& args) override {
    redisReply* r = send(args);
    std::vector<std::string> out;
    if (r == nullptr) return out;
    for (size_t i = 0; i < r->elements; ++i) out.push_back(replyText(r->element[i]));
    freeReplyObject(r);
    return out;
  }
  std::vector<std::string> keys(const std::string& pattern) override {
    return list({"KEYS", pattern});
  }
  // All written at once, then the replies read: the writers' one write of
  // a login.
  size_t apply(const std::vector<std::vector<std::string>>& cmds) override {
    if (!ok()) return 0;
    for (const auto& cmd : cmds) {
      test::RedisArgs a(cmd);
      if (redisAppendCommandArgv(c_, a.argc(), a.argv(), a.lens()) != REDIS_OK) return 0;
    }
    size_t applied = 0;
    bool failed = false;
    for (size_t i = 0; i < cmds.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(c_, &reply) != REDIS_OK || reply == nullptr) return applied;
      failed = failed || static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR;
      applied += failed ? 0 : 1;
      freeReplyObject(reply);
    }
    return applied;
  }

 private:
  bool ok() const { return c_ != nullptr && c_->err == 0; }
  redisReply* send(const std::vector<std::string>& args) {
    if (!ok()) return nullptr;
    test::RedisArgs a(args);
    return static_cast<redisReply*>(redisCommandArgv(c_, a.argc(), a.argv(), a.lens()));
  }

  redisContext* c_ = nullptr;
};

// The cluster through the test support's client, which follows the
// servers' own MOVED and ASK answers.
class ClusterView : public RedisView {
 public:
  explicit ClusterView(test::RedisClusterServers& servers) : servers_(servers), client_(servers) {}

  std::string cmd(const std::vector<std::string>& args) override { return client_.cmd(args); }
  std::vector<std::string> list(const std::vector<std::string>& args) override {
    return client_.run(args).items;
  }
  std::vector<std::string> keys(const std::string& pattern) override {
    std::vector<std::string> out;
    for (const std::string& m : servers_.masters()) {
      for (std::string& k : client_.at(m, {"KEYS", pattern}).items) out.push_back(std::move(k));
    }
    return out;
  }
  // One command after the other, each to its key's node.
  size_t apply(const std::vector<std::vector<std::string>>& cmds) override {
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (client_.run(cmds[i]).type == REDIS_REPLY_ERROR) return i;
    }
    return cmds.size();
  }

 private:
  test::RedisClusterServers& servers_;
  test::ClusterClient client_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

RedisSide::RedisSide(Topology t) : topology_(t) {
  switch (t) {
    case Topology::Single:
      server_ = std::make_unique<test::RedisServer>(kAof);
      proxy_ = std::make_unique<test::DelayProxy>(server_->port(), std::chrono::microseconds(0));
      return;
    case Topology::Sentinel: {
      test::SentinelSetup s;
      s.replicas = 1;
      s.extra = kAof;
      group_ = std::make_unique<test::SentinelGroup>(s);
      return;
    }
    case Topology::Cluster:
      // A master killed and started again is back long before its replica
      // would take over: the soak's crash is a restart, not a failover.
      cluster_ = std::make_unique<test::RedisClusterServers>(
          test::with(kAof, {"--cluster-node-timeout", "15000"}));
      return;
  }
}

RedisSide::~RedisSide() = default;

std::string RedisSide::address() const {
  if (proxy_) return proxy_->address();
  if (group_) return group_->address();
  return cluster_->address();
}

std::unique_ptr<RedisView> RedisSide::view() {
  if (server_) return std::make_unique<ServerView>(server_->address());
  if (cluster_) return std::make_unique<ClusterView>(*cluster_);
  const std::string master = group_->master();
  if (master.empty()) return nullptr;
  return std::make_unique<ServerView>(master);
}

// A write of its own, then WAIT for the replica: every write before it, the
// writers' among them, is on the replica too.
void RedisSide::level() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const std::string name = group_->master();
    if (name.empty()) {
      std::this_thread::sleep_for(milliseconds(200));
      continue;
    }
    ServerView master(name);
    if (!master.cmd({"INCR", "soak:level"}).starts_with("ERR") &&
        master.cmd({"WAIT", "1", "5000"}) == "1") {
      return;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  throw std::runtime_error("the replica did not catch up with the master within 60 s");
}

std::string RedisSide::crash(int which) {
  test::RedisServer* victim = server_.get();
  std::string name = server_ ? server_->address() : "";
  if (group_) {
    level();
    name = group_->master();
    victim = &group_->server(name);
  } else if (cluster_) {
    const std::vector<std::string> masters = sorted(cluster_->masters());
    name = masters.at(static_cast<size_t>(which) % masters.size());
    victim = &cluster_->node(cluster_->indexOf(name));
  }
  ::kill(victim->pid(), SIGKILL);
  victim->stop();  // reaps it
  std::this_thread::sleep_for(milliseconds(500));
  // A master of a Sentinel set comes back a master, also the one that a
  // failover promoted from the replica it was started as.
  victim->start(group_ ? std::vector<std::string>{"--replicaof", "no", "one"}
                       : std::vector<std::string>{});
  if (cluster_) cluster_->awaitOk();
  return name;
}

std::string RedisSide::failover() {
  level();
  const std::string old = group_->master();
  const std::string promoted = group_->failover();
  // The old master follows the new one once the sentinels reach it.
  const bool demoted = test::waitFor(
      [&] {
        const std::vector<std::string> role = ServerView(old).list({"ROLE"});
        return !role.empty() && role.front() == "slave";
      },
      std::chrono::seconds(30));
  if (promoted == old || !demoted) {
    throw std::runtime_error("failover: " + old + " is still the master");
  }
  return old + " -> " + promoted;
}

void RedisSide::moveSlot(const std::string& key, double hold, Reshard* r) {
  test::ClusterClient c(*cluster_);
  const int slot = c.slotOf(key);
  const std::string from = c.sourceOf(slot);
  const std::vector<std::string> masters = sorted(cluster_->masters());
  const auto at = std::find(masters.begin(), masters.end(), from);
  if (at == masters.end()) throw std::runtime_error("reshard: no master " + from);
  const std::string to = masters[static_cast<size_t>(at - masters.begin() + 1) % masters.size()];
  const std::string s = std::to_string(slot);
  const std::vector<std::string> inSlot =
      c.at(from, {"CLUSTER", "GETKEYSINSLOT", s, "100000"}).items;
  c.startMove(slot, to,
              std::vector<std::string>(inSlot.begin(), inSlot.begin() + (inSlot.size() + 1) / 2));
  std::this_thread::sleep_for(std::chrono::duration<double>(hold));
  c.endMove(slot, to);
  // Moved: the slot is the new master's, by every master's map, and the
  // old one holds none of its keys.
  const bool moved =
      c.sourceOf(slot) == to && c.at(from, {"CLUSTER", "COUNTKEYSINSLOT", s}).integer == 0;
  if (!moved) throw std::runtime_error(fmt::format("reshard: slot {} not moved to {}", slot, to));
  ++r->slots;
  r->indexSlots += key == "llindex" ? 1 : 0;
  r->keys += static_cast<int64_t>(inSlot.size());
}

Reshard RedisSide::reshard(const FaultEvent& e, const std::vector<std::string>& users) {
  Reshard r;
  uint64_t pick = e.pick;
  for (int i = 0; i < e.slots; ++i) {
    std::string key = "llindex";
    if (i > 0 || !e.withIndex) {
      if (users.empty()) continue;
      key = users[pick % users.size()];
      pick = pick * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    moveSlot(key, e.hold, &r);
  }
  return r;
}

}  // namespace vardek::soak
