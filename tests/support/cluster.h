// A Redis Cluster for the tests: three masters with one replica each, every
// node a redis-server of its own (RedisServer, with --cluster-enabled) on a
// free loopback port, joined by `redis-cli --cluster create`, ready once
// every node says cluster_state:ok. And a client for seeding and auditing it
// that finds each key's node by following the servers' own MOVED and ASK
// answers, so that it does not share vardek's slot code.
//
// Used from a test's own thread.
#pragma once

#include <hiredis/hiredis.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/servers.h"

namespace vardek::test {

// With cert set, every node also speaks TLS on a port of its own
// (tls-cluster yes: the bus and the replication over TLS too), and names
// itself "localhost" (the name the test certificate holds) in its slot map
// and its redirects. The fixture's own commands stay on the plain ports.
struct ClusterTls {
  std::string cert, key, ca;
};

class RedisClusterServers {
 public:
  static constexpr int kMasters = 3;

  // extra: more redis-server arguments for every node (an ACL user...).
  explicit RedisClusterServers(std::vector<std::string> extra = {}, const ClusterTls& tls = {});
  // "rediss-cluster://[credentials@]localhost:<TLS port>,...?<query>", the
  // first two nodes as seeds.
  std::string tlsAddress(const std::string& credentials, const std::string& query) const;

  // "redis-cluster://[credentials@]127.0.0.1:<port>,..." with the first
  // seeds nodes as seeds (all when seeds is 0).
  std::string address(const std::string& credentials = "", int seeds = 2) const;
  int size() const { return static_cast<int>(nodes_.size()); }
  RedisServer& node(int i) { return *nodes_[i]; }
  // host:port of the masters and of the replicas, as CLUSTER NODES says now.
  std::vector<std::string> masters();
  std::vector<std::string> replicas();
  // The replica of the master at host:port (empty when it has none).
  std::string replicaOf(const std::string& master);
  // Waits until the replica at host:port has its master's link up and has
  // caught up with it; fails the test after 30 s.
  void awaitSynced(const std::string& replica);
  // The index of the node at host:port.
  int indexOf(const std::string& hostPort) const;
  // Waits until every node says cluster_state:ok and they agree on the
  // masters of all 16384 slots; fails the test after 30 s.
  void awaitOk();

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<int> tlsPorts_;  // by node, with TLS
  std::vector<std::string> extra_;
  std::string password_;  // for the fixture's own commands
};

// Commands to the node that serves their key, found by MOVED and ASK.
class ClusterClient {
 public:
  // Asks the nodes of servers (any of them first); with a password, as
  // user when given.
  explicit ClusterClient(RedisClusterServers& servers, const std::string& password = "",
                         const std::string& user = "");
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // One command; its reply (errors as faults::Reply's text with the error type).
  faults::Reply run(const std::vector<std::string>& args);
  // RedisClient::cmd's text form.
  std::string cmd(const std::vector<std::string>& args);
  // Runs each in turn: a faults::Pipeline.
  std::vector<faults::Reply> many(const std::vector<std::vector<std::string>>& cmds);
  faults::Pipeline pipeline() {
    return [this](const auto& cmds) { return many(cmds); };
  }
  // Runs args on the node at host:port as it stands, no redirect followed.
  faults::Reply at(const std::string& hostPort, const std::vector<std::string>& args);
  // FLUSHALL on every master.
  void flushAll();
  // The master serving key now (by the servers' answers).
  std::string masterOf(const std::string& key);
  // The slot of key, as the servers compute it.
  int slotOf(const std::string& key);
  // Starts moving slot from its master to the master at to: IMPORTING on
  // to, MIGRATING on the source, then MIGRATE of the keys given (of the
  // slot's every key when all).
  void startMove(int slot, const std::string& to, const std::vector<std::string>& keys,
                 bool all = false);
  // Ends the move: the slot's remaining keys migrated and the slot given to
  // to on every master.
  void endMove(int slot, const std::string& to);
  // The master that CLUSTER NODES names for slot (no redirect met).
  std::string sourceOf(int slot);
  // A counter of INFO errorstats on the node at host:port ("MOVED", "ASK").
  int64_t errorCount(const std::string& hostPort, const std::string& code);
  // The calls of a command in INFO commandstats on the node at host:port.
  int64_t calls(const std::string& hostPort, const std::string& command);
  // How many MOVED and ASK answers this client followed.
  int redirects() const { return redirects_; }

 private:
  redisContext* connTo(const std::string& hostPort);
  std::string idOf(const std::string& hostPort);
  void migrate(const std::string& from, const std::string& to, const std::string& key);
  std::map<int, std::string> moving_;  // slot -> the source of a move started

  RedisClusterServers& servers_;
  std::string password_, user_;
  std::map<std::string, redisContext*> conns_;
  std::map<std::string, std::string> keyNode_;  // the node that last answered for a key
  std::string first_;                           // a master, asked first for a key not in keyNode_
  int redirects_ = 0;
};

// The fixture of the cluster fault tests: FaultTest's MongoDB, one cluster
// per test program, emptied before each test, and the audit against it.
class ClusterFaultTest : public faults::FaultTest {
 protected:
  void SetUp() override {
    faults::FaultTest::SetUp();
    client_ = std::make_unique<ClusterClient>(servers());
    client_->flushAll();
  }
  static RedisClusterServers& servers() {
    static RedisClusterServers s;
    return s;
  }
  ClusterClient& client() { return *client_; }

  // storeArgs with -r the cluster's address.
  std::vector<std::string> clusterArgs(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-r") args[i + 1] = servers().address();
    }
    return with(args, more);
  }
  faults::Audit auditCluster(const faults::Workload& w) {
    return faults::audit(w, faults::capture(w, client().pipeline(), mongo(), {db(), "lastlogin"}));
  }
  // The masters that hold at least one of w's users.
  std::set<std::string> mastersOf(const faults::Workload& w) {
    std::set<std::string> out;
    for (const auto& [user, list] : w.users()) out.insert(client().masterOf(user));
    return out;
  }

 private:
  std::unique_ptr<ClusterClient> client_;
};

}  // namespace vardek::test
