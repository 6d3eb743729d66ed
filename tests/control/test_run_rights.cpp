// The Redis rights the README and the man page list, held by an ACL user
// that has exactly those: a run (with the metrics file, which reads the size
// of llindex), a run with /db, a run with -lease and a check each do their
// whole job; a run without one of its rights does not end as a success.
// Through sentinels, the master is asked its ROLE too.
#include <algorithm>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/e2e.h"
#include "support/entries.h"
#include "support/sentinel.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;

// The rights as the README's table lists them.
const std::vector<std::string> kRun = {"+spop",   "+lrange", "+lrem", "+sadd",
                                       "+expire", "+ping",   "+scard"};
const std::vector<std::string> kDb = {"+select"};
const std::vector<std::string> kLease = {"+evalsha", "+eval",    "+get",  "+set",
                                         "+pttl",    "+pexpire", "+del",  "+time",
                                         "+zadd",    "+zscore",  "+zrem", "+zrangebyscore"};
// A sentinel address: the master's ROLE at every dial, and the wait for its
// replicas behind every write of a pass.
const std::vector<std::string> kSentinel = {"+role", "+wait"};
// The check asks the server whether its own user may send a run's commands.
const std::vector<std::string> kCheckAlso = {"+srandmember", "+acl|dryrun"};
// A redis-cluster:// address: the slot map, and ASKING after an ASK.
const std::vector<std::string> kCluster = {"+cluster|slots", "+asking"};

class RightsRun : public test::RunTest {
 protected:
  // Makes the ACL user "archiver" with every key and exactly rights.
  void grant(const std::vector<std::string>& rights) {
    std::vector<std::string> cmd = {"acl", "setuser", "archiver", "reset", "on", ">pw", "~*"};
    cmd.insert(cmd.end(), rights.begin(), rights.end());
    ASSERT_EQ(redis().cmd(cmd), "OK");
  }
  void TearDown() override {
    redis().cmd({"acl", "deluser", "archiver"});
    RunTest::TearDown();
  }
  // storeArgs with -r as the user archiver, with suffix after the address.
  std::vector<std::string> asArchiver(const std::string& suffix) const {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-r") args[i + 1] = "redis://archiver:pw@" + redisServer().address() + suffix;
    }
    return args;
  }
  // Seeds three users with two entries each.
  void seedUsers() {
    const std::string now = std::to_string(test::nowSeconds());
    for (const char* user : {"alice", "bob", "carol"}) {
      seed(user, {"imap:" + now + ":10.0.0.1", "pop3:" + now + ":10.0.0.2"});
    }
  }
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RightsRun, ExactlyTheListedRightsDoTheJob) {
  struct Case {
    std::string name;
    std::vector<std::string> rights;
    std::string suffix;              // after the address
    std::vector<std::string> extra;  // more options
    bool check;                      // -check: nothing is archived
  };
  const Case cases[] = {
      {"run", kRun, "", {}, false},
      {"run with /db", joined(kRun, kDb), "/0", {}, false},
      {"run with -lease", joined(kRun, kLease), "", {"-lease", "30s"}, false},
      {"check", joined(kRun, kCheckAlso), "", {}, true},
      {"check with -lease", joined(joined(kRun, kLease), kCheckAlso), "", {"-lease", "30s"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"flushall"});
    seedUsers();
    grant(c.rights);
    Home home;
    std::vector<std::string> args = with(asArchiver(c.suffix), c.extra);
    args = with(args, {"-c", "2", "-metrics", home.dir() + "/vardek.prom"});
    if (c.check) args.push_back("-check");
    Result r = test::run(home.command(args));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (c.check) {
      EXPECT_NE(r.out.find(", commands allowed\n"), std::string::npos) << r.out;
      EXPECT_EQ(redis().members("llindex").size(), 3u);
      continue;
    }
    EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{});
    for (const char* user : {"alice", "bob", "carol"}) {
      EXPECT_EQ(redis().lrangeAll(user), std::vector<std::string>{"head"}) << user;
    }
    const std::string metrics = test::readFile(home.dir() + "/vardek.prom");
    EXPECT_NE(metrics.find("\nvardek_backlog_users 0\n"), std::string::npos) << metrics;
  }
}

// Each right of a run that every run uses is needed: without it the run does
// not end with 0 and an empty llindex. SADD (putting a user back after a
// failure or a stop) and PING (reusing a connection left idle, as the
// progress line's does from its second line on) are sent only on those
// paths.
TEST_F(RightsRun, EachRunRightIsNeeded) {
  for (const char* missing : {"+spop", "+lrange", "+lrem", "+expire", "+scard"}) {
    SCOPED_TRACE(missing);
    redis().cmd({"flushall"});
    seedUsers();
    std::vector<std::string> rights;
    for (const std::string& r : kRun) {
      if (r != missing) rights.push_back(r);
    }
    grant(rights);
    Home home;
    Result r = test::run(
        home.command(with(asArchiver(""), {"-c", "2", "-metrics", home.dir() + "/vardek.prom"})));
    ASSERT_EQ(r.startError, "");
    const std::string metrics = test::readFile(home.dir() + "/vardek.prom");
    EXPECT_TRUE(r.status != 0 || metrics.find("\nvardek_backlog_users 0\n") == std::string::npos)
        << r.out << r.err << metrics;
  }
}

// The same on a cluster of three masters with a replica each, the user made
// on every node (a cluster's nodes keep their ACLs apart).
class ClusterRightsRun : public test::RunTest {
 protected:
  static test::RedisClusterServers& servers() {
    static test::RedisClusterServers s;
    return s;
  }
  void SetUp() override {
    RunTest::SetUp();
    client_ = std::make_unique<test::ClusterClient>(servers());
    client_->flushAll();
  }
  // The user "archiver" with every key and exactly rights, on every node but
  // skip (-1: none), which gets without instead.
  void grant(const std::vector<std::string>& rights, int skip = -1,
             const std::vector<std::string>& without = {}) {
    for (int i = 0; i < servers().size(); ++i) {
      std::vector<std::string> cmd = {"acl", "setuser", "archiver", "reset", "on", ">pw", "~*"};
      const std::vector<std::string>& r = i == skip ? without : rights;
      cmd.insert(cmd.end(), r.begin(), r.end());
      ASSERT_EQ(client_->at(servers().node(i).address(), cmd).text, "OK");
    }
  }
  std::vector<std::string> asArchiver() const {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-r") args[i + 1] = servers().address("archiver:pw");
    }
    return args;
  }
  // Users on every master, two entries each.
  std::vector<std::string> seedUsers() {
    const std::string now = std::to_string(test::nowSeconds());
    std::vector<std::string> users;
    for (int u = 0; u < 12; ++u) {
      users.push_back("user" + std::to_string(u));
      for (const auto& c : test::seedCommands(
               users.back(), {"imap:" + now + ":10.0.0.1", "pop3:" + now + ":10.0.0.2"})) {
        client_->run(c);
      }
    }
    return users;
  }
  test::ClusterClient& client() { return *client_; }

 private:
  std::unique_ptr<test::ClusterClient> client_;
};

TEST_F(ClusterRightsRun, ExactlyTheListedRightsDoTheJob) {
  struct Case {
    std::string name;
    std::vector<std::string> rights;
    std::vector<std::string> extra;
    bool check;
  };
  const std::vector<std::string> run = joined(kRun, kCluster);
  const Case cases[] = {
      {"run", run, {}, false},
      {"run with -lease", joined(run, kLease), {"-lease", "30s"}, false},
      {"check", joined(run, kCheckAlso), {}, true},
      {"check with -lease", joined(joined(run, kLease), kCheckAlso), {"-lease", "30s"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client().flushAll();
    const std::vector<std::string> users = seedUsers();
    grant(c.rights);
    Home home;
    std::vector<std::string> args = with(with(asArchiver(), c.extra), {"-c", "2"});
    if (c.check) args.push_back("-check");
    Result r = test::run(home.command(args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (c.check) {
      EXPECT_NE(r.out.find("3 masters, 16384 of 16384 slots served\n"), std::string::npos) << r.out;
      EXPECT_EQ(test::countOf(r.out, ", commands allowed\n"), 4u) << r.out;
      EXPECT_EQ(client().run({"SCARD", "llindex"}).integer, 12);
      continue;
    }
    EXPECT_EQ(client().run({"SCARD", "llindex"}).integer, 0);
    for (const std::string& user : users) {
      EXPECT_EQ(client().run({"LRANGE", user, "0", "-1"}).items, std::vector<std::string>{"head"});
    }
  }
}

// Without the slot map's right no run gets started on its users; a node
// that does not let the user ask ACL DRYRUN leaves the check unverified (4),
// naming the node.
TEST_F(ClusterRightsRun, MissingRightsShowPerNode) {
  seedUsers();
  std::vector<std::string> noSlots = kRun;
  noSlots.push_back("+asking");
  grant(noSlots);
  Result r = test::run(Home().command(with(asArchiver(), {"-c", "2"})));
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(client().run({"SCARD", "llindex"}).integer, 12);

  const std::vector<std::string> full = joined(joined(kRun, kCluster), kCheckAlso);
  const std::vector<std::string> noDryRun = joined(joined(kRun, kCluster), {"+srandmember"});
  const std::string refusing = client().masterOf("llindex");
  grant(full, servers().indexOf(refusing), noDryRun);
  r = test::run(Home().command(with(asArchiver(), {"-check"})));
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("redis node " + refusing + ": slots "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rights not verified"), std::string::npos) << r.out;
  EXPECT_EQ(test::countOf(r.out, ", commands allowed\n"), 2u) << r.out;
}

// The master of a sentinel address holds the ACL user; the sentinel asks
// for no password. The master has a replica, so the writes wait for it.
TEST_F(RightsRun, SentinelAddressNeedsRoleAndWait) {
  test::SentinelGroup group(test::SentinelSetup{1, 1, "", {}});
  const std::string master = group.master();
  test::RedisClient redis(master);
  const std::string address = group.address("archiver:pw@");
  const std::string shown = group.address("archiver:xxxxx@");
  struct Case {
    std::string name;
    std::vector<std::string> rights;
    bool check;
    int status;
    std::string line;  // in the output (check) or standard error (run)
    // Users in llindex after it; -1: those taken out are named instead.
    int left;
  };
  const Case cases[] = {
      {"run", joined(kRun, kSentinel), false, 0, "", 0},
      {"check", joined(joined(kRun, kSentinel), kCheckAlso), true, 0,
       "redis " + shown + ": ok, master " + master + ", llindex holds 3 users, commands allowed\n",
       3},
      {"check without ACL DRYRUN", joined(joined(kRun, kSentinel), {"+srandmember"}), true, 4,
       "; a run needs +spop +lrange +lrem +sadd +expire +ping +scard +role +wait\n", 3},
      {"check without +wait", joined(joined(kRun, {"+role"}), kCheckAlso), true, 254,
       "a run's command is refused: This user has no permissions to run the 'wait' command", 3},
      {"run without +role", joined(kRun, {"+wait"}), false, 254,
       "Redis error: redis sentinel: ROLE of " + master + ": NOPERM", 3},
      {"run without +wait", joined(kRun, {"+role"}), false, 254, "Redis error: wait: NOPERM", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis.cmd({"flushall"});
    const std::string now = std::to_string(test::nowSeconds());
    for (const char* user : {"alice", "bob", "carol"}) {
      redis.cmd({"rpush", user, "head", "imap:" + now + ":10.0.0.1"});
      redis.cmd({"sadd", "llindex", user});
    }
    std::vector<std::string> acl = {"acl", "setuser", "archiver", "reset", "on", ">pw", "~*"};
    ASSERT_EQ(redis.cmd(with(acl, c.rights)), "OK");
    Home home;
    std::vector<std::string> args = {"-r", address, "-m", mongoServer().uri(),
                                     "-d", db(),    "-c", "2"};
    if (c.check) args.push_back("-check");
    const Result r = test::run(home.command(args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((c.check ? r.out : r.err).find(c.line), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find(":pw@"), std::string::npos) << r.out;
    const std::vector<std::string> members = redis.members("llindex");
    if (c.left >= 0) {
      EXPECT_EQ(members.size(), static_cast<size_t>(c.left));
      continue;
    }
    const std::string log = home.log();
    for (const char* user : {"alice", "bob", "carol"}) {
      if (std::find(members.begin(), members.end(), user) != members.end()) continue;
      EXPECT_NE(log.find(std::string("Not back in llindex: ") + user + " - wait: NOPERM"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace vardek
