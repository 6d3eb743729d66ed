// The Redis of a soak, on one of its topologies behind one face: one
// redis-server behind a proxy that can freeze or trickle the copies' path
// (the copies get the proxy's host:port), a Sentinel set of a master, its
// replica and three sentinels (the copies get redis-sentinel://...?master=),
// or a cluster of three masters with a replica each (redis-cluster://). The
// servers are the test support's fixtures, every data server with its AOF
// written at every command, so that one killed and started again keeps what
// it acknowledged.
//
// The writers and the audit reach the data through a RedisView of their
// own, which sends each command to the server that serves its key: the one
// server, the master the sentinels name, or the cluster node of the key's
// slot (llindex on its node, each user's list on the node of the user's
// slot). A view is for one thread.
//
// The faults on the servers (crash, failover, reshard) are called from one
// thread at a time per kind; the soak's gate (see writers.h) keeps the
// writers off Redis while a master is killed or replaced, and a reshard off
// a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "schedule.h"

namespace vardek::test {
class DelayProxy;
class RedisClusterServers;
class RedisServer;
class SentinelGroup;
}  // namespace vardek::test

namespace vardek::soak {

class RedisView {
 public:
  virtual ~RedisView() = default;
  // One command; integer replies as decimal text, nil as "(nil)", an error
  // as its text (test::RedisClient::cmd's form).
  virtual std::string cmd(const std::vector<std::string>& args) = 0;
  // An array reply's elements.
  virtual std::vector<std::string> list(const std::vector<std::string>& args) = 0;
  // The keys that match pattern, on every master.
  virtual std::vector<std::string> keys(const std::string& pattern) = 0;
  // Sends cmds in order; how many of them, from the first, were applied.
  // A view that has failed gives 0 from then on.
  virtual size_t apply(const std::vector<std::vector<std::string>>& cmds) = 0;
};

// What a reshard did, checked on the servers.
struct Reshard {
  int slots = 0;       // moved and given to their new master
  int indexSlots = 0;  // of them llindex's
  int64_t keys = 0;    // keys in the slots when the move began
};

class RedisSide {
 public:
  explicit RedisSide(Topology t);
  ~RedisSide();
  RedisSide(const RedisSide&) = delete;
  RedisSide& operator=(const RedisSide&) = delete;

  Topology topology() const { return topology_; }
  // The copies' -r.
  std::string address() const;
  // The copies' path to the single server; null on the other topologies.
  test::DelayProxy* proxy() { return proxy_.get(); }
  // A view for one thread; null while the sentinels name no master.
  std::unique_ptr<RedisView> view();

  // Kills a master (SIGKILL) and starts it again on its AOF; the one given
  // by which, of the masters in address order. Through sentinels the
  // replica is brought level with the master first, so that nothing the
  // writers wrote is lost should the sentinels fail over meanwhile. The
  // master's host:port. Called with the writers held off.
  std::string crash(int which);
  // Sentinel: the replica brought level, SENTINEL FAILOVER, and the new
  // master's ROLE master and the old one's ROLE slave awaited; "old -> new".
  // Throws when the master did not change. Called with the writers held off.
  std::string failover();
  // Cluster: moves e.slots slots to the next master each (llindex's first
  // when e.withIndex, then the slots of users drawn from users by e.pick):
  // IMPORTING and MIGRATING, the first half of the keys migrated, e.hold
  // seconds of ASK answers, the rest migrated and the slot given to its new
  // master. Each slot checked afterwards on the servers (owner, keys left on
  // the old one); throws when one did not move.
  Reshard reshard(const FaultEvent& e, const std::vector<std::string>& users);

 private:
  void level();
  void moveSlot(const std::string& key, double hold, Reshard* r);

  Topology topology_;
  std::unique_ptr<test::RedisServer> server_;
  std::unique_ptr<test::DelayProxy> proxy_;
  std::unique_ptr<test::SentinelGroup> group_;
  std::unique_ptr<test::RedisClusterServers> cluster_;
};

}  // namespace vardek::soak
