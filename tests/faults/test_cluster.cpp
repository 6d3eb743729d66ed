// Runs against a Redis Cluster of three masters with one replica each, with
// the entry-by-entry audit: users on every master end with every entry
// stored once; slots moved to another master while a run goes (MOVED and
// ASK answered and followed) lose nothing; a replica promoted mid-run
// loses nothing; a master lost mid-run fails the run and loses nothing.
// And llindex's master refusing the dial is a failed dial, not a lost pop,
// as it is on a plain and a sentinel address.
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "support/cluster.h"
#include "support/faults.h"
#include "support/sentinel.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::ClusterClient;
using test::Home;
using test::RedisClusterServers;
using test::Result;
using test::with;
namespace f = test::faults;

using Cluster = test::ClusterFaultTest;

TEST_F(Cluster, UsersOnEveryMasterStoreEachEntryOnce) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 300, 6, t);
  w.add("{llindex}same-slot", {f::entry("imap", t, "10.7.0.1")});
  w.seed(client().pipeline());
  ASSERT_EQ(mastersOf(w).size(), 3u);
  for (const char* c : {"1", "16"}) {
    SCOPED_TRACE(std::string("-c ") + c);
    const Result r = test::run(f::runCommand(Home(), clusterArgs({"-c", c, "-b", "10"})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const f::State s = f::capture(w, client().pipeline(), mongo(), {db(), "lastlogin"});
    const f::Audit a = f::audit(w, s);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(a.stored, w.wellFormed());
    EXPECT_EQ(a.finished.size(), w.users().size()) << "every list has its expiry";
    EXPECT_EQ(s.index, std::set<std::string>{});
    w.seed(client().pipeline());  // the same users again, for the next round
    mongo().drop(db());
    mongo().drop("lastlogin");
  }
}

// -once with a window that splits the copies of every text: the record of
// each user lies in the user's own slot (so the deletion script reaches the
// list and the record on the list's node), and every copy is stored once.
// A brace in a user's name does not move its record away from its list.
TEST_F(Cluster, OnceNumbersCopiesAcrossPassesOnEveryMaster) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  for (const std::string user : {"once0", "once1", "once2", "once3", "a{b}c", "{llindex}x"}) {
    std::vector<std::string> list;
    for (int i = 0; i < 10; ++i) {
      const std::string text = f::entry("imap", t, "10.5.0." + std::to_string(i));
      list.insert(list.end(), {text, text, text});
    }
    w.add(user, list);
  }
  w.seed(client().pipeline());
  ASSERT_EQ(mastersOf(w).size(), 3u);
  for (int runs = 0; runs < 40 && client().run({"SCARD", "llindex"}).integer > 0; ++runs) {
    const Result r = test::run(f::runCommand(Home(), clusterArgs({"-once", "-L", "7", "-c", "2"})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    test::StopCounts stop;
    EXPECT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.duplicate, 0);
    // A run may have finished every user it popped: records are seen only
    // for the copies that wait for a later run.
    for (const std::string& master : servers().masters()) {
      for (const std::string& key : client().at(master, {"KEYS", "vardek:once:*"}).items) {
        const std::string user = key.substr(key.find('}') + 1);
        EXPECT_EQ(w.users().count(user), 1u) << key;
        EXPECT_EQ(client().slotOf(key), client().slotOf(user)) << key;
      }
    }
  }
  const f::Audit a = auditCluster(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, w.wellFormed());
  for (const std::string& master : servers().masters()) {
    EXPECT_EQ(client().at(master, {"KEYS", "vardek:once:*"}).items, std::vector<std::string>{});
  }
}

// Moves slots from master to master while the run goes, the way
// redis-cli --cluster reshard does: IMPORTING and MIGRATING, the first half
// of the slot's keys (llindex itself, in its slot) migrated for the ASK
// window, a pause, the rest and the slot given to its new master. llindex's slot goes first and
// again, then slots of users, until stopped.
class Mover {
 public:
  Mover(RedisClusterServers& servers, std::vector<std::string> keys)
      : servers_(servers), keys_(std::move(keys)), thread_([this] { run(); }) {}
  ~Mover() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int moves() const { return moves_.load(); }

 private:
  void run() {
    ClusterClient c(servers_);
    for (size_t i = 0; !stop_.load(); ++i) {
      const std::string& key = i % 4 == 0 ? std::string("llindex") : keys_[(i * 37) % keys_.size()];
      // Found without a redirect, so that every MOVED the servers count
      // is the run's.
      const int slot = c.slotOf(key);
      const std::string from = c.sourceOf(slot);
      std::string to;
      for (const std::string& m : servers_.masters()) {
        if (m != from) to = m;
      }
      const std::vector<std::string> inSlot =
          c.at(from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"}).items;
      c.startMove(
          slot, to,
          std::vector<std::string>(inSlot.begin(), inSlot.begin() + (inSlot.size() + 1) / 2));
      std::this_thread::sleep_for(30ms);
      c.endMove(slot, to);
      ++moves_;
      std::this_thread::sleep_for(20ms);
    }
  }

  RedisClusterServers& servers_;
  std::vector<std::string> keys_;
  std::atomic<bool> stop_{false};
  std::atomic<int> moves_{0};
  std::thread thread_;
};

// The sum of a counter of INFO errorstats over the nodes.
int64_t errorsOnNodes(ClusterClient& c, RedisClusterServers& servers, const std::string& code) {
  int64_t n = 0;
  for (int i = 0; i < servers.size(); ++i) n += c.errorCount(servers.node(i).address(), code);
  return n;
}

// The ASKING commands the nodes took: only the run sends any.
int64_t askings(ClusterClient& c, RedisClusterServers& servers) {
  int64_t n = 0;
  for (int i = 0; i < servers.size(); ++i) n += c.calls(servers.node(i).address(), "asking");
  return n;
}

TEST_F(Cluster, SlotsMovedMidRunLoseNothing) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 3000, 4, t);
  w.seed(client().pipeline());
  std::vector<std::string> users;
  for (const auto& [user, list] : w.users()) users.push_back(user);
  const int64_t moved = errorsOnNodes(client(), servers(), "MOVED");
  const int64_t asked = askings(client(), servers());

  Mover mover(servers(), users);
  const Result r = test::run(f::runCommand(Home(), clusterArgs({"-c", "4", "-b", "10"})));
  mover.stop();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(mover.moves(), 3) << "the run ended before the slots moved";
  EXPECT_GT(errorsOnNodes(client(), servers(), "MOVED"), moved) << "no MOVED was met";
  EXPECT_GT(askings(client(), servers()), asked) << "no ASK was followed";

  const f::Audit a = auditCluster(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, w.wellFormed());
}

// Waits until the run has taken n users out of llindex: it is under way,
// with most of its work ahead.
void awaitPopped(ClusterClient& c, int64_t users, int64_t n) {
  EXPECT_TRUE(test::waitFor([&] {
    return c.run({"SCARD", "llindex"}).integer <= users - n;
  })) << "the run took no users";
}

// The replica of llindex's master takes over while the run goes (a manual
// failover, as an operator does before taking a master down): the old
// master answers MOVED from then on, the run follows it to the new one,
// and nothing is lost or stored twice.
TEST_F(Cluster, ReplicaPromotedMidRunLosesNothing) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 3000, 4, t);
  w.seed(client().pipeline());
  const std::string master = client().sourceOf(client().slotOf("llindex"));
  const std::string replica = servers().replicaOf(master);
  ASSERT_NE(replica, "");
  servers().awaitSynced(replica);
  const int64_t moved = errorsOnNodes(client(), servers(), "MOVED");

  const Home home;
  test::Background run(f::runCommand(home, clusterArgs({"-c", "4", "-b", "10"})));
  awaitPopped(client(), 3000, 300);
  EXPECT_EQ(client().at(replica, {"CLUSTER", "FAILOVER"}).text, "OK");
  bool promoted = false;
  for (int i = 0; i < 100 && !promoted; ++i) {
    promoted = client().at(replica, {"ROLE"}).items.front() == "master";
    if (!promoted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(promoted) << "no failover within 2 s";
  const Result r = run.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(errorsOnNodes(client(), servers(), "MOVED"), moved) << "the run never met the change";
  servers().awaitOk();

  const f::Audit a = auditCluster(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, w.wellFormed());
}

// One master of three goes away mid-run (not llindex's): its connections
// fail, the run's health with them, and the run ends 254 with every entry
// stored or still listed, the users in flight left out of llindex named in
// the log. Once the master's replica has taken over, a run with those users
// put back completes the work, and only entries whose "lrem" was lost are
// stored twice.
TEST_F(Cluster, OneMasterLostMidRunFailsTheRunAndLosesNothing) {
  constexpr int kWorkers = 4;
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 3000, 4, t);
  w.seed(client().pipeline());
  const std::string index = client().sourceOf(client().slotOf("llindex"));
  std::string lost;
  for (const std::string& m : servers().masters()) {
    if (m != index) lost = m;
  }
  const std::string replica = servers().replicaOf(lost);
  servers().awaitSynced(replica);
  const std::vector<std::string> args = clusterArgs({"-c", std::to_string(kWorkers)});
  const Home home;
  test::Background run(f::runCommand(home, args));
  awaitPopped(client(), 3000, 300);
  servers().node(servers().indexOf(lost)).stop();
  const Result r = run.wait();
  EXPECT_EQ(r.status, 254) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Redis error: ")) << r.err;
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0);
  EXPECT_LE(stop.rem, stop.login);

  // The replica takes over after the node timeout; only then does the old
  // master come back (empty: the test servers keep no data on disk), as its
  // replica.
  ASSERT_TRUE(
      test::waitFor([&] { return client().at(replica, {"ROLE"}).items.front() == "master"; }));
  servers().node(servers().indexOf(lost)).start();
  servers().awaitOk();
  const f::Audit a =
      f::audit(w, f::captureSettled(w, client().pipeline(), mongo(), {db(), "lastlogin"}));
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.stored, stop.login);
  f::expectOnlyInFlightUnfinished(a, w, kWorkers);
  f::expectLeftOutNamed(a, home.log());

  for (const std::string& u : a.leftOut) client().run({"SADD", "llindex", u});
  const Result r2 = test::run(f::runCommand(Home(), args));
  EXPECT_EQ(r2.status, 0) << r2.out << r2.err;
  const f::Audit done = auditCluster(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
}

// The server that holds llindex is gone when the run starts, on each
// address form: on a cluster llindex's master (its replica kept from taking
// over), through sentinels the master they name. No SPOP is written, so no
// name can have left llindex: the run ends 254 with the dial's error, each
// producer says it at its "LLINDEX empty:", and no "Pop reply lost:" line
// sends the operator after a user that no pop took. The server comes back
// with its data, and every entry is where it was.
TEST_F(Cluster, RefusedDialIsNoLostPop) {
  test::SentinelGroup group(test::SentinelSetup{0, 1, "", {}});
  test::RedisServer& sentinelMaster = group.server(group.master());
  const std::string index = client().sourceOf(client().slotOf("llindex"));
  const std::string replica = servers().replicaOf(index);
  ASSERT_NE(replica, "");
  test::RedisServer& indexNode = servers().node(servers().indexOf(index));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    test::RedisServer& gone;
    f::Pipeline redis;
  };
  std::vector<std::string> sentinelArgs = storeArgs();
  for (size_t i = 0; i + 1 < sentinelArgs.size(); ++i) {
    if (sentinelArgs[i] == "-r") sentinelArgs[i + 1] = group.address();
  }
  const Case cases[] = {
      {"plain", storeArgs(), redisServer(),
       [this](const auto& cmds) { return f::pipeline(redisServer().address(), cmds); }},
      {"sentinel", sentinelArgs, sentinelMaster,
       [&sentinelMaster](const auto& cmds) { return f::pipeline(sentinelMaster.address(), cmds); }},
      {"cluster", clusterArgs(), indexNode, client().pipeline()},
  };
  EXPECT_EQ(client().at(replica, {"CONFIG", "SET", "cluster-replica-no-failover", "yes"}).text,
            "OK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f::Workload w;
    w.addMany("user", 40, 3, test::nowSeconds() - 60);
    w.seed(c.redis);
    const std::string dialled = c.gone.address();
    f::stopRedisKeepingData(c.gone);
    const Home home;
    const Result r = test::run(f::runCommand(home, with(c.args, {"-c", "4"})));
    c.gone.start();
    EXPECT_EQ(r.status, 254) << r.out << r.err;
    EXPECT_EQ(r.err, "Redis error: dial tcp " + dialled + ": Connection refused\n") << r.err;
    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, "Pop reply lost: "), 0u) << log;
    EXPECT_GE(test::countOf(log, "LLINDEX empty: dial tcp " + dialled + ": Connection refused\n"),
              1u)
        << log;
    servers().awaitOk();
    const f::Audit a = f::audit(w, f::capture(w, c.redis, mongo(), {db(), "lastlogin"}));
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(a.popped, std::set<std::string>{});
    EXPECT_EQ(a.stored, 0);
    EXPECT_EQ(a.listed, w.wellFormed());
    // The snapshot stays in the server's folder: an empty one in its place,
    // so that no later start brings these users back.
    test::RedisClient gone(dialled);
    gone.cmd({"FLUSHALL"});
    gone.cmd({"SAVE"});
  }
  EXPECT_EQ(client().at(replica, {"CONFIG", "SET", "cluster-replica-no-failover", "no"}).text,
            "OK");
}

}  // namespace
}  // namespace vardek
