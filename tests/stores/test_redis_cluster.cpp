// The Redis Cluster routing of the stores layer against a real cluster of
// three masters with one replica each: the slot of a key (CRC16 with hash
// tags) as the servers compute it, the table of slot tags, and a pool built
// from a redis-cluster:// address, whose connections send each command to
// its key's node and follow MOVED and ASK while a slot moves.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stores/redis.h"
#include "stores/redis_cluster.h"
#include "stores/redis_lease.h"
#include "stores/redis_slot.h"
#include "support/cluster.h"
#include "support/hostile.h"
#include "support/signals.h"

namespace vardek {
namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using test::ClusterClient;
using test::RedisClusterServers;

// One cluster for the whole program, started by the first test that needs it.
RedisClusterServers& cluster() {
  static RedisClusterServers servers;
  return servers;
}

TEST(RedisSlot, KnownValuesAndHashTags) {
  EXPECT_EQ(crc16("123456789"), 0x31C3);
  EXPECT_EQ(crc16(""), 0);
  struct Case {
    std::string key;
    int slot;
  };
  // The first four are the values Redis' own documentation gives.
  const Case cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"somekey", 11058},
      {"{foo}bar", 12182},
      {"x{foo}", 12182},
      {"{foo}{bar}", 12182},
      {"foo{}{bar}", static_cast<int>(crc16("foo{}{bar}") % 16384)},
      {"foo{{bar}}zap", static_cast<int>(crc16("{bar") % 16384)},
      {"foo{bar", static_cast<int>(crc16("foo{bar") % 16384)},
      {"}foo{bar}", 5061},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keySlot(c.key), c.slot);
  }
}

// Every key a run uses, and keys with braces of every kind, hash as the
// servers say they do.
TEST(RedisSlot, AgreesWithTheServer) {
  test::RedisClient node(cluster().node(0).address());
  std::vector<std::string> keys = {
      "llindex",          "vardek:again:{llindex}", "{}", "{", "}", "{}{a}", "a{b}c{d}",
      "user@example.org", std::string("a\0b", 3)};
  for (int i = 0; i < 500; ++i) {
    keys.push_back("user" + std::to_string(i) + "@host" + std::to_string(i % 7));
    keys.push_back("{" + std::to_string(i) + "}" + std::to_string(i * 7));
    keys.push_back("x{" + std::string(i % 3, '}') + std::to_string(i) + "}");
  }
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::to_string(keySlot(k)), node.cmd({"CLUSTER", "KEYSLOT", k}));
  }
}

// Each tag is brace-free, names its slot, and is the first of the shortest
// texts of its alphabet that do; doc/slot-tags.txt lists the same table.
TEST(RedisSlot, TagTableIsTheDocumentedOne) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int s = 0; s < kRedisSlots; ++s) {
    const std::string& tag = slotTag(s);
    ASSERT_EQ(keySlot(tag), s) << tag;
    ASSERT_LE(tag.size(), 4u);
    ASSERT_EQ(tag.find_first_not_of(alphabet), std::string::npos) << tag;
  }
  // No text of one or two characters comes before the tag of its slot.
  for (const char a : alphabet) {
    const std::string one(1, a);
    EXPECT_EQ(slotTag(keySlot(one)), one);
    for (const char b : alphabet) {
      const std::string two = one + b;
      const std::string& tag = slotTag(keySlot(two));
      EXPECT_TRUE(tag.size() < 2 || (tag.size() == 2 && tag <= two)) << two << " " << tag;
    }
  }
  std::ifstream doc(std::string(VARDEK_SOURCE_DIR) + "/doc/slot-tags.txt");
  ASSERT_TRUE(doc.good());
  std::string line;
  int slot = 0;
  while (std::getline(doc, line)) {
    if (line.starts_with("#")) continue;
    ASSERT_EQ(line, std::to_string(slot) + " " + slotTag(slot));
    ++slot;
  }
  EXPECT_EQ(slot, kRedisSlots);
}

class RedisClusterPool : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<ClusterClient>(cluster());
    client_->flushAll();
  }
  ClusterClient& client() { return *client_; }

  // n keys with at least one on every master.
  std::vector<std::string> keysOnEveryMaster(int n) {
    std::vector<std::string> keys;
    std::set<std::string> masters;
    for (int i = 0; i < n; ++i) {
      keys.push_back("user" + std::to_string(i));
      masters.insert(client().masterOf(keys.back()));
    }
    EXPECT_EQ(masters.size(), 3u);
    return keys;
  }

 private:
  std::unique_ptr<ClusterClient> client_;
};

// Commands queued for keys on all three masters and llindex come back in
// the order queued, each carried out on its key's node.
TEST_F(RedisClusterPool, PipelineSpansTheMastersRepliesInOrder) {
  const std::vector<std::string> keys = keysOnEveryMaster(30);
  RedisPool pool(cluster().address());
  auto conn = pool.borrow();
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(conn->queue({"rpush", keys[i], "e" + std::to_string(i), "f"}).ok());
    ASSERT_TRUE(conn->queue({"sadd", "llindex", keys[i]}).ok());
  }
  ASSERT_TRUE(conn->queue({"scard", "llindex"}).ok());
  ASSERT_TRUE(conn->flush().ok());
  for (size_t i = 0; i < keys.size(); ++i) {
    int64_t n = 0;
    ASSERT_TRUE(replyCount(conn->nextReply(), "rpush", &n).ok());
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(replyCount(conn->nextReply(), "sadd", &n).ok());
    EXPECT_EQ(n, 1);
  }
  int64_t users = 0;
  ASSERT_TRUE(replyCount(conn->nextReply(), "scard", &users).ok());
  EXPECT_EQ(users, static_cast<int64_t>(keys.size()));
  EXPECT_FALSE(conn->nextReply().err.ok());  // nothing pending
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::string> got;
    ASSERT_TRUE(replyStrings(conn->command({"lrange", keys[i], "0", "-1"}), "lrange", &got).ok());
    EXPECT_EQ(got, (std::vector<std::string>{"e" + std::to_string(i), "f"}));
    // On its own node, not merely somewhere.
    EXPECT_EQ(client().at(client().masterOf(keys[i]), {"LLEN", keys[i]}).integer, 2);
  }
  conn->release();
  EXPECT_GE(pool.openCount(), 3);
}

// A flush over two masters takes effect in the order queued: while the
// first master holds its clients (CLIENT PAUSE), the command queued after
// for the second one has not gone out; once the pause ends both are done.
TEST_F(RedisClusterPool, RunsTakeEffectInTheOrderQueued) {
  const std::vector<std::string> keys = keysOnEveryMaster(30);
  std::string a = keys[0], b;
  for (const std::string& k : keys) {
    if (client().masterOf(k) != client().masterOf(a)) b = k;
  }
  RedisPool pool(cluster().address());
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->command({"rpush", a, "warm"}).err.ok());
  ASSERT_TRUE(conn->command({"rpush", b, "warm"}).err.ok());
  ASSERT_EQ(client().at(client().masterOf(a), {"CLIENT", "PAUSE", "600", "ALL"}).text, "OK");
  std::thread flusher([&] {
    EXPECT_TRUE(conn->queue({"rpush", a, "first"}).ok());
    EXPECT_TRUE(conn->queue({"rpush", b, "second"}).ok());
    EXPECT_TRUE(conn->flush().ok());
    EXPECT_TRUE(conn->discardReplies().ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client().at(client().masterOf(b), {"LRANGE", b, "0", "-1"}).items,
            std::vector<std::string>{"warm"})
      << "the second master's command went out before the first's was answered";
  flusher.join();
  EXPECT_EQ(client().run({"LRANGE", b, "0", "-1"}).items,
            (std::vector<std::string>{"warm", "second"}));
  EXPECT_EQ(client().run({"LRANGE", a, "0", "-1"}).items,
            (std::vector<std::string>{"warm", "first"}));
}

// One node's connection of several lost between two flushes: the run
// before it (another node) is answered, the lost node's command fails as a
// connection failure, and nothing queued after it goes out, so no later
// command takes effect ahead of one that failed; the failure is the
// connection's from then on.
TEST_F(RedisClusterPool, LostNodeConnectionStopsTheCommandsAfterIt) {
  const std::vector<std::string> keys = keysOnEveryMaster(30);
  std::string a = keys[0], b;
  for (const std::string& k : keys) {
    if (client().masterOf(k) != client().masterOf(a)) b = k;
  }
  RedisPool pool(cluster().address());
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->command({"rpush", a, "warm"}).err.ok());
  ASSERT_TRUE(conn->command({"rpush", b, "warm"}).err.ok());
  const test::faults::Reply killed =
      client().at(client().masterOf(b), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_GE(killed.integer, 1);
  ASSERT_TRUE(conn->queue({"rpush", a, "first"}).ok());
  ASSERT_TRUE(conn->queue({"rpush", b, "second"}).ok());
  ASSERT_TRUE(conn->queue({"rpush", a, "third"}).ok());
  ASSERT_TRUE(conn->flush().ok());
  int64_t n = 0;
  ASSERT_TRUE(replyCount(conn->nextReply(), "rpush", &n).ok());
  EXPECT_EQ(n, 2);
  const RedisResult lost = conn->nextReply();
  EXPECT_TRUE(isConnectionError(lost.err)) << lost.err.message();
  EXPECT_TRUE(lost.sent) << "written, so the node may have carried it out";
  const RedisResult after = conn->nextReply();
  EXPECT_TRUE(isConnectionError(after.err)) << after.err.message();
  EXPECT_FALSE(after.sent);
  EXPECT_FALSE(conn->failure().ok());
  EXPECT_FALSE(conn->command({"rpush", a, "fourth"}).err.ok());
  EXPECT_EQ(client().run({"LRANGE", a, "0", "-1"}).items,
            (std::vector<std::string>{"warm", "first"}));
}

// The seeds are asked in turn: one refused, one that is no cluster node
// (a plain server says so) are passed over for the next; with none that
// answers, every borrow fails with the last one's error, which never shows
// the password.
TEST_F(RedisClusterPool, SeedsAreAskedInTurn) {
  test::RedisServer plain;
  const std::string refused = "127.0.0.1:" + std::to_string(test::freePort());
  const std::string good = cluster().node(0).address();
  for (const std::string& seeds : {refused + "," + good, plain.address() + "," + good}) {
    SCOPED_TRACE(seeds);
    RedisPool pool("redis-cluster://" + seeds);
    auto conn = pool.borrow();
    int64_t n = 0;
    ASSERT_TRUE(replyCount(conn->command({"sadd", "llindex", "x"}), "sadd", &n).ok());
    EXPECT_EQ(pool.clusterMasters().size(), 3u);
  }
  RedisPool none("redis-cluster://:hidden-pw@" + plain.address() + "," + refused);
  auto conn = none.borrow();
  const Error e = conn->command({"scard", "llindex"}).err;
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.code(), kRedisConn) << e.message();
  EXPECT_NE(e.message().find(refused), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("hidden-pw"), std::string::npos) << e.message();
  EXPECT_TRUE(none.clusterMasters().empty());
}

// The master at another index than key's.
std::string otherMaster(ClusterClient& c, const std::string& key) {
  const std::string home = c.masterOf(key);
  for (const std::string& m : cluster().masters()) {
    if (m != home) return m;
  }
  return "";
}

// A slot moved for good under a connection whose map is old: the server's
// MOVED is followed to the new master, the map is updated, and the next
// command for the slot goes there straight away.
TEST_F(RedisClusterPool, MovedIsFollowedAndTheMapUpdated) {
  client().run({"RPUSH", "mover", "a", "b"});
  const std::string from = client().masterOf("mover");
  const std::string to = otherMaster(client(), "mover");
  const int slot = client().slotOf("mover");
  RedisPool pool(cluster().address());
  auto warm = pool.borrow();
  ASSERT_TRUE(warm->command({"ping"}).err.ok());  // the map is loaded now
  warm->release();
  client().startMove(slot, to, {}, true);
  client().endMove(slot, to);
  const int64_t movedBefore = client().errorCount(from, "MOVED");
  auto conn = pool.borrow();
  std::vector<std::string> got;
  ASSERT_TRUE(replyStrings(conn->command({"lrange", "mover", "0", "-1"}), "lrange", &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  int64_t n = 0;
  ASSERT_TRUE(replyCount(conn->command({"rpush", "mover", "c"}), "rpush", &n).ok());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(client().errorCount(from, "MOVED"), movedBefore + 1);
  EXPECT_EQ(client().at(to, {"LLEN", "mover"}).integer, 3);
}

// The CLUSTER SLOTS reply of ranges, raw RESP, as a node that lags would
// give it.
std::string slotsReply(const std::vector<RedisClusterMaster>& masters) {
  std::vector<std::string> entries;
  for (const RedisClusterMaster& m : masters) {
    const std::string host = m.hostPort.substr(0, m.hostPort.rfind(':'));
    const std::string port = m.hostPort.substr(m.hostPort.rfind(':') + 1);
    std::istringstream ranges(m.slots);
    for (std::string r; ranges >> r;) {
      const auto dash = r.find('-');
      const std::string first = r.substr(0, dash);
      const std::string last = dash == std::string::npos ? first : r.substr(dash + 1);
      entries.push_back("*3\r\n:" + first + "\r\n:" + last + "\r\n*2\r\n$" +
                        std::to_string(host.size()) + "\r\n" + host + "\r\n:" + port + "\r\n");
    }
  }
  std::string out = "*" + std::to_string(entries.size()) + "\r\n";
  for (const std::string& e : entries) out += e;
  return out;
}

// A MOVED whose refresh of the map meets a node that has not heard of the
// move yet (here a seed that keeps the old map for good): the slot is still
// sent to the master the MOVED named, so one MOVED is all a moved slot
// costs, and the command is carried out.
TEST_F(RedisClusterPool, MovedWinsOverALaggingNodesMap) {
  client().run({"RPUSH", "laggard", "a"});
  const std::string from = client().masterOf("laggard");
  const std::string to = otherMaster(client(), "laggard");
  const int slot = client().slotOf("laggard");
  std::string stale;
  {
    RedisPool probe(cluster().address());
    ASSERT_TRUE(probe.borrow()->command({"ping"}).err.ok());
    stale = slotsReply(probe.clusterMasters());
  }
  test::RespHandled lagging([&stale](const std::vector<std::string>& cmd) -> std::string {
    if (cmd.size() == 2 && cmd[0] == "CLUSTER" && cmd[1] == "SLOTS") return stale;
    if (!cmd.empty() && cmd[0] == "PING") return "+PONG\r\n";
    return "-ERR not a data node\r\n";
  });
  RedisPool pool("redis-cluster://" + lagging.address() + "," + cluster().node(0).address());
  ASSERT_TRUE(pool.borrow()->command({"ping"}).err.ok());
  client().startMove(slot, to, {}, true);
  client().endMove(slot, to);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the refresh gap
  const int64_t movedBefore = client().errorCount(from, "MOVED");
  auto conn = pool.borrow();
  std::vector<std::string> got;
  ASSERT_TRUE(replyStrings(conn->command({"lrange", "laggard", "0", "-1"}), "lrange", &got).ok());
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_EQ(client().errorCount(from, "MOVED"), movedBefore + 1);
}

// A slot half moved: a key already migrated answers ASK on the source, and
// the connection sends ASKING and the command to the target; a key still on
// the source is served there; a pipeline over both gives its replies in
// order.
TEST_F(RedisClusterPool, AskIsFollowedForTheKeysThatMoved) {
  client().run({"RPUSH", "{half}gone", "g1"});
  client().run({"RPUSH", "{half}kept", "k1"});
  const std::string from = client().masterOf("{half}gone");
  const std::string to = otherMaster(client(), "{half}gone");
  const int slot = client().slotOf("{half}gone");
  RedisPool pool(cluster().address());
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->command({"ping"}).err.ok());
  client().startMove(slot, to, {"{half}gone"});
  const int64_t askBefore = client().errorCount(from, "ASK");
  ASSERT_TRUE(conn->queue({"rpush", "{half}gone", "g2"}).ok());
  ASSERT_TRUE(conn->queue({"rpush", "{half}kept", "k2"}).ok());
  ASSERT_TRUE(conn->queue({"lrange", "{half}gone", "0", "-1"}).ok());
  ASSERT_TRUE(conn->flush().ok());
  int64_t n = 0;
  ASSERT_TRUE(replyCount(conn->nextReply(), "rpush", &n).ok());
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(replyCount(conn->nextReply(), "rpush", &n).ok());
  EXPECT_EQ(n, 2);
  std::vector<std::string> got;
  ASSERT_TRUE(replyStrings(conn->nextReply(), "lrange", &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(client().errorCount(from, "ASK"), askBefore + 2);
  client().endMove(slot, to);
  EXPECT_EQ(client().at(to, {"LRANGE", "{half}kept", "0", "-1"}).items,
            (std::vector<std::string>{"k1", "k2"}));
}

// A command that keeps meeting TRYAGAIN (a script over two keys of a slot
// half moved) is sent again kClusterRetries times, a pause apart, then its
// error stands; an I/O limit shorter than those pauses ends the retries
// within it. The connection stays usable.
TEST_F(RedisClusterPool, TryAgainGivesUpWithTheServersError) {
  struct Case {
    int ioTimeoutMs;
    int64_t leastTries, mostTries;
    std::chrono::milliseconds mostTime;
  };
  const Case cases[] = {
      {RedisPoolSettings::kIoTimeoutMs, kClusterRetries + 1, kClusterRetries + 1,
       std::chrono::milliseconds((kClusterRetries + 5) * kClusterRetryPauseMs)},
      {350, 3, 4, std::chrono::milliseconds(350)},
  };
  client().run({"SET", "{try}a", "1"});
  client().run({"SET", "{try}b", "2"});
  const std::string from = client().masterOf("{try}a");
  const std::string to = otherMaster(client(), "{try}a");
  const int slot = client().slotOf("{try}a");
  client().startMove(slot, to, {"{try}a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ioTimeoutMs);
    RedisPoolSettings settings;
    settings.ioTimeoutMs = c.ioTimeoutMs;
    RedisPool pool(cluster().address(), settings);
    auto conn = pool.borrow();
    ASSERT_TRUE(conn->command({"ping"}).err.ok());
    const int64_t before = client().errorCount(from, "TRYAGAIN");
    const auto start = std::chrono::steady_clock::now();
    const RedisResult r = conn->command(
        {"eval", "return redis.call('mget', KEYS[1], KEYS[2])", "2", "{try}a", "{try}b"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.err.ok());
    EXPECT_TRUE(r.err.message().starts_with("TRYAGAIN")) << r.err.message();
    const int64_t tries = client().errorCount(from, "TRYAGAIN") - before;
    EXPECT_GE(tries, c.leastTries);
    EXPECT_LE(tries, c.mostTries);
    EXPECT_LE(took, c.mostTime);
    EXPECT_TRUE(conn->command({"get", "{try}b"}).err.ok());
  }
  client().endMove(slot, to);
}

// The lease and its mark live in the user's slot, whatever braces the
// user's name holds; the record and llindex share one slot.
TEST_F(RedisClusterPool, LeaseKeysShareTheUsersSlot) {
  for (const std::string user : {"alice@example.org", "{x}y", "a}b{c", "{}", "", "{llindex}"}) {
    SCOPED_TRACE(user);
    const int slot = client().slotOf(user);
    EXPECT_EQ(client().slotOf(leaseKeyOf(user, true)), slot);
    EXPECT_EQ(client().slotOf(leaseMarkKey(user)), slot);
    EXPECT_EQ(leaseKeyOf(user, false), "vardek:lease:" + user);
  }
  EXPECT_EQ(client().slotOf(std::string(kAgainKey)), client().slotOf("llindex"));
}

// Two copies on one user of a cluster: the second records the user (on
// llindex's node) and marks it (on the user's); the holder's release says
// the name is owed, and the put-back adds it to llindex before it leaves
// the record. Renew compares the token; a record that came due is moved
// back by recover.
TEST_F(RedisClusterPool, LeaseOnTheClusterPutsAWaitedUserBack) {
  // A user on another master than llindex, so that the two sides meet.
  std::string user = "bob@example.org";
  for (int i = 0; client().masterOf(user) == client().masterOf("llindex"); ++i) {
    user = "bob" + std::to_string(i) + "@example.org";
  }
  client().run({"RPUSH", user, "head", "e1"});
  RedisPool pool(cluster().address());
  auto a = pool.borrow();
  auto b = pool.borrow();
  const std::vector<std::string> read = {"lrange", user, "1", "-1"};
  LeasedRead got;
  ASSERT_TRUE(leaseAcquireAndRead(*a, user, "A", "60000", read, &got).ok());
  EXPECT_TRUE(got.held);
  std::vector<std::string> logins;
  ASSERT_TRUE(replyList(got.read, &logins).ok());
  EXPECT_EQ(logins, std::vector<std::string>{"e1"});
  ASSERT_TRUE(leaseAcquireAndRead(*b, user, "B", "60000", read, &got).ok());
  EXPECT_FALSE(got.held);
  EXPECT_EQ(client().run({"EXISTS", leaseMarkKey(user)}).integer, 1);
  const int64_t now = std::stoll(client().run({"TIME"}).items.at(0)) * 1000;
  const int64_t end = std::stoll(client().cmd({"ZSCORE", std::string(kAgainKey), user}));
  EXPECT_GE(end, now + 59000);
  EXPECT_LE(end, now + 62000);

  bool ours = false;
  ASSERT_TRUE(
      leaseRenewReply(runLeaseScript(*a, leaseRenewCommand(*a, user, "A", "60000")), &ours).ok());
  EXPECT_TRUE(ours);
  ASSERT_TRUE(
      leaseRenewReply(runLeaseScript(*b, leaseRenewCommand(*b, user, "B", "60000")), &ours).ok());
  EXPECT_FALSE(ours);

  LeaseReleased how{};
  ASSERT_TRUE(leaseReleaseReply(runLeaseScript(*b, leaseReleaseCommand(*b, user, "B")), &how).ok());
  EXPECT_EQ(how, LeaseReleased::NotOurs);
  ASSERT_TRUE(leaseReleaseReply(runLeaseScript(*a, leaseReleaseCommand(*a, user, "A")), &how).ok());
  EXPECT_EQ(how, LeaseReleased::PutBack);
  EXPECT_EQ(client().run({"EXISTS", leaseKeyOf(user, true), leaseMarkKey(user)}).integer, 0);
  for (const auto& c : leasePutBackCommands(user)) ASSERT_TRUE(a->queue(c).ok());
  ASSERT_TRUE(a->flush().ok());
  int64_t n = 0;
  ASSERT_TRUE(replyCount(a->nextReply(), "sadd", &n).ok());
  ASSERT_TRUE(replyCount(a->nextReply(), "zrem", &n).ok());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(client().cmd({"SISMEMBER", "llindex", user}), "1");
  EXPECT_EQ(client().cmd({"ZSCORE", std::string(kAgainKey), user}), "(nil)");
  ASSERT_TRUE(leaseReleaseReply(runLeaseScript(*a, leaseReleaseCommand(*a, user, "A")), &how).ok());
  EXPECT_EQ(how, LeaseReleased::Dropped);

  // A record that came due goes back by recover, on a cluster as on one server.
  client().run({"SREM", "llindex", user});
  client().run({"ZADD", std::string(kAgainKey), "1", user});
  std::vector<std::string> moved;
  ASSERT_TRUE(leaseRecoverReply(runLeaseScript(*a, leaseRecoverCommand(10)), &moved).ok());
  EXPECT_EQ(moved, std::vector<std::string>{user});
  EXPECT_EQ(client().cmd({"SISMEMBER", "llindex", user}), "1");
}

}  // namespace
}  // namespace vardek
