// A Redis Cluster behind the RedisBackend and RedisConn interfaces: the
// slot map, a node pool per node, and the connection that routes each
// command to the node of its key's slot, over one node connection per node
// it uses (LevelDB's merging iterator is the model: many children behind
// one face). Internal to the stores layer; the layers above see a RedisPool
// built from a redis-cluster:// address and the RedisConns it lends.
//
// The slot map comes from CLUSTER SLOTS, asked of the seed nodes in turn
// (then of every node known) under the connect limit of each. A node is
// reached through a RedisNodePool of its own (AUTH as the address gives it), so
// a node's connections keep every rule of a plain pool: the limits, the
// idle test, the silence of a node that missed a deadline. Nodes are only
// ever added; a node that no longer serves a slot keeps its (idle) pool.
//
// RedisCluster is safe from any thread: one mutex guards the node list and
// the writes to the map (whose entries are atomics, read without it), another
// lets one refresh run at a time. A RedisClusterConn is
// used by the one worker that borrowed it, like a RedisConn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "stores/redis.h"
#include "stores/redis_backend.h"
#include "stores/redis_node.h"

struct redisReply;

namespace vardek {

// One range of slots and the master that serves it.
struct RedisSlotRange {
  int first = 0;
  int last = 0;
  std::string master;  // host:port
};

// The ranges of a CLUSTER SLOTS reply; a master given without a host (""
// in older servers) is the node asked, askedHost.
Error parseClusterSlots(const redisReply* r, const std::string& askedHost,
                        std::vector<RedisSlotRange>* out);

// How many times a command is sent again after MOVED or ASK, and after
// TRYAGAIN or CLUSTERDOWN (those a pause apart), within the I/O deadline.
inline constexpr int kClusterRedirects = 16;
inline constexpr int kClusterRetries = 20;
inline constexpr int kClusterRetryPauseMs = 100;

// The slot a command's key is in; -1 for a command without a key.
int commandSlot(const std::vector<std::string>& args);

class RedisCluster final : public RedisBackend, public std::enable_shared_from_this<RedisCluster> {
 public:
  RedisCluster(const RedisAddress& address, const RedisPoolSettings& settings);

  // RedisBackend. A borrow's connection asks for the slot map at once when
  // none is loaded; failed when none could be had.
  std::unique_ptr<RedisConn> borrow() override;
  std::unique_ptr<RedisConn> borrowNode(const std::string& hostPort) override;
  // The same as ranges() by master, in the order of each one's first slot.
  std::vector<RedisClusterMaster> masters() override EXCLUDES(mu_);
  int64_t openCount() override EXCLUDES(mu_);
  void close() override EXCLUDES(mu_);
  void shutDown(const Error& why) override EXCLUDES(mu_);
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // The slot map loaded, at once when it is there already.
  Error ready() EXCLUDES(mu_, refreshMu_);
  // Asks the nodes for the slot map again; the map is kept when none answers.
  Error refresh() EXCLUDES(mu_, refreshMu_);
  // After MOVED: slot is now at hostPort; the whole map is asked again when
  // the last ask is kRefreshGapMs old or older.
  void moved(int slot, const std::string& hostPort) EXCLUDES(mu_, refreshMu_);

  // The node serving slot, -1 when none does.
  int nodeOf(int slot) EXCLUDES(mu_);
  // The node at hostPort, added (with its pool) when new.
  int nodeAt(const std::string& hostPort) EXCLUDES(mu_);
  RedisNodePool& pool(int node) EXCLUDES(mu_);
  std::string hostPort(int node) EXCLUDES(mu_);
  // The masters serving slots now, each with its ranges, in node order.
  std::vector<RedisSlotRange> ranges() EXCLUDES(mu_);

  const RedisPoolSettings& settings() const { return settings_; }

 private:
  static constexpr int kRefreshGapMs = 100;
  struct Node {
    std::string hostPort;
    std::shared_ptr<RedisNodePool> pool;
  };
  // The map as hostPort asks it; the error of that node otherwise.
  Error askSlots(const std::string& hostPort, std::vector<RedisSlotRange>* out) EXCLUDES(mu_);
  void install(const std::vector<RedisSlotRange>& ranges) EXCLUDES(mu_);
  // Asks for the map; whenMissing: only when none is loaded yet.
  Error load(bool whenMissing) EXCLUDES(mu_, refreshMu_);
  int nodeAtLocked(const std::string& hostPort) REQUIRES(mu_);

  const RedisAddress address_;
  const RedisPoolSettings settings_;
  Mutex refreshMu_;  // held by the one refresh running; taken before mu_
  Mutex mu_;
  std::deque<Node> nodes_ GUARDED_BY(mu_);  // only ever grows: references stay
  // The node per slot, -1 unserved: read without a lock on every command,
  // written under mu_. A node index read here is always one of nodes_, which
  // only grows, and nodes_ itself is read under mu_ (pool, hostPort).
  std::vector<std::atomic<int>> slots_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point asked_ GUARDED_BY(mu_);  // the last refresh's start
  bool closed_ GUARDED_BY(mu_) = false;
  Error shutDown_ GUARDED_BY(mu_);  // why, once shut down
};

// A borrowed connection to the cluster: one borrowed RedisConn per node it
// has used, the commands queued in order, the replies handed out in that
// order. A flush sends the queue in runs: a run is a stretch of consecutive
// commands to one node, and a run goes out only once every earlier run is
// answered, so commands to two nodes take effect in the order queued (the
// handled entries gone before the name is back in llindex). MOVED, ASK,
// TRYAGAIN and CLUSTERDOWN are followed (see redis_cluster_conn.cpp) before
// the next run goes. The first failure of a node's connection is this
// connection's failure, and every command after it fails with it.
class RedisClusterConn final : public RedisConn {
 public:
  RedisClusterConn(std::shared_ptr<RedisCluster> cluster, Error failure);
  ~RedisClusterConn() override;

  Error queue(const std::vector<std::string>& args) override;
  Error flush() override;
  RedisResult nextReply() override;
  Error discardReplies() override;
  void release() override;
  // A cluster confirms nothing: WAIT concerns one master's replicas.
  std::vector<std::string> confirmation() const override { return {}; }
  Error confirmed(const std::vector<std::string>& wait, const RedisResult& r) override;
  const Error& failure() const override { return failure_; }
  std::string server() const override { return ""; }
  std::string tlsSession() const override { return ""; }
  bool slotBound() const override { return true; }

 private:
  int64_t pending() const override {
    return static_cast<int64_t>(batch_.size() - next_ + queued_.size());
  }
  struct Item {
    std::vector<std::string> args;
    int slot = -1;            // -1: keyless, sent to llindex's node
    int node = -1;            // where it went last; -1: nowhere yet
    int askNode = -1;         // after ASK: the node to send ASKING and it to
    bool askingSent = false;  // ASKING went before it on its last send
    // Its last send reached a node's connection, so the node may have
    // carried it out: false while it waits for a dial that failed, and
    // again once a redirect's answer says the node did not take it.
    bool written = false;
    bool pause = false;  // a retry waits kClusterRetryPauseMs first
    int redirects = 0;
    int retries = 0;
    bool done = false;  // result is its answer
    RedisResult result;
  };
  RedisConn* connTo(int node);
  // The node an item goes to now, -1 when no node serves its slot.
  int routeOf(const Item& item);
  Error unserved(const Item& item);
  Error write(int node, const std::vector<Item*>& items);
  // Sends the run that starts at sent_; false when nothing was left.
  bool sendRun();
  // Reads the replies of the run in flight, redirects followed.
  void completeRun();
  // Reads item's reply; false when the reply sends it again.
  bool readItem(Item& item);
  // Marks item answered; true.
  bool finish(Item& item);
  // True when item's reply sends it again (and says where).
  bool followRedirect(Item& item);
  void resend(std::deque<Item*> again);
  // Fails every unanswered item from from on with e.
  void failFrom(size_t from, const Error& e);

  std::shared_ptr<RedisCluster> cluster_;
  Error failure_;
  std::map<int, std::unique_ptr<RedisConn>> conns_;  // by node
  std::deque<Item> batch_;    // flushed, in order; batch_[next_] is handed out next
  std::vector<Item> queued_;  // not yet flushed
  size_t next_ = 0;
  size_t sent_ = 0;      // batch_[0, sent_) went out
  size_t runStart_ = 0;  // batch_[runStart_, sent_) is the run awaiting replies
  std::chrono::steady_clock::time_point due_;  // the last flush plus the I/O limit
  bool released_ = false;
};

}  // namespace vardek
