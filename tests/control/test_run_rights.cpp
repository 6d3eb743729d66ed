// The Redis rights the man page lists (and the README's ACL lines grant),
// held by an ACL user that has exactly those: a run (with the metrics file,
// which reads the size of llindex), a run with /db, a run with -lease, a run
// with -once and a check each do their whole job; a run without one of its
// rights does not end as a success. Through sentinels, the master is asked
// its ROLE too, and the writes wait for its replicas. The keys a run
// touches are all in the one list of them (stores/redis_keys.h), the check
// asks about each with a real user's keys, and says so when it has no user
// to try them with.
#include <algorithm>
#include <string>
#include <vector>

#include "stores/redis_keys.h"
#include "support/cluster.h"
#include "support/e2e.h"
#include "support/entries.h"
#include "support/sentinel.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;

// The rights as the man page's table lists them.
// Every run pops its users and keeps their records by scripts.
const std::vector<std::string> kRun = {"+spop", "+lrange", "+lrem",          "+sadd", "+expire",
                                       "+ping", "+scard",  "+evalsha",       "+eval", "+time",
                                       "+zadd", "+zscore", "+zrangebyscore", "+zrem"};
const std::vector<std::string> kDb = {"+select"};
const std::vector<std::string> kLease = {"+get", "+set", "+pttl", "+pexpire", "+del"};
// -once: the user's record read, and the deletion script with what it runs.
const std::vector<std::string> kOnce = {"+hgetall", "+eval",  "+llen", "+exists", "+hmget",
                                        "+hset",    "+hkeys", "+hdel", "+del"};
// Two copies of an entry a pass at a time, so that the record is written,
// read and cleared; llindex is empty after at most this many runs.
const std::vector<std::string> kOnceArgs = {"-once", "-L", "1"};
constexpr int kOnceRuns = 6;
// A sentinel address: the master's ROLE at every dial, and the wait for its
// replicas behind every write of a pass.
const std::vector<std::string> kSentinel = {"+role", "+wait"};
// The check asks the server whether its own user may send a run's commands.
const std::vector<std::string> kCheckAlso = {"+srandmember", "+acl|dryrun"};
// A redis-cluster:// address: the slot map, and ASKING after an ASK.
const std::vector<std::string> kCluster = {"+cluster|slots", "+asking"};

// The key patterns that admit exactly the keys a run of form touches for
// users.
std::vector<std::string> patternsOf(KeyForm form, const std::vector<std::string>& users) {
  std::vector<std::string> keys;
  for (const std::string& key : sharedKeys(form)) keys.push_back("~" + key);
  for (const std::string& user : users) {
    for (const std::string& key : userKeysOf(user, form).all()) keys.push_back("~" + key);
  }
  return keys;
}

class RightsRun : public test::RunTest {
 protected:
  // Makes the ACL user "archiver" with the key patterns keys and exactly
  // rights.
  void grant(const std::vector<std::string>& rights,
             const std::vector<std::string>& keys = {"~*"}) {
    std::vector<std::string> cmd = {"acl", "setuser", "archiver", "reset", "on", ">pw"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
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
  // Seeds three users with two entries each, or with -once the first twice.
  void seedUsers(bool twice = false) {
    const std::string now = std::to_string(test::nowSeconds());
    for (const char* user : {"alice", "bob", "carol"}) {
      std::vector<std::string> entries = {"imap:" + now + ":10.0.0.1", "pop3:" + now + ":10.0.0.2"};
      if (twice) entries.insert(entries.begin(), entries[0]);
      seed(user, entries);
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
      {"run with -once", joined(kRun, kOnce), "", kOnceArgs, false},
      {"check with -once", joined(joined(kRun, kOnce), kCheckAlso), "", kOnceArgs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"flushall"});
    const bool once = c.extra == kOnceArgs;
    seedUsers(once);
    grant(c.rights);
    Home home;
    std::vector<std::string> args = with(asArchiver(c.suffix), c.extra);
    args = with(args, {"-c", "2", "-metrics", home.dir() + "/vardek.prom"});
    if (c.check) args.push_back("-check");
    Result r = test::run(home.command(args));
    for (int runs = 1; once && !c.check && r.status == 0 && runs < kOnceRuns; ++runs) {
      if (redis().members("llindex").empty()) break;
      r = test::run(home.command(args));
    }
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
      // The -once record goes with the last copy it numbered.
      EXPECT_EQ(redis().cmd({"exists", std::string("vardek:once:") + user}), "0") << user;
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

// The check tries the key patterns with a real user's keys from llindex:
// patterns that admit llindex and names the users do not have are refused,
// and those that admit the users pass. With no user to try them with
// (llindex empty, or SRANDMEMBER refused) it asks about the commands with
// llindex in place of the user's keys and ends with 4, saying what it
// could not verify; a run with those patterns would fail on its first user.
TEST_F(RightsRun, NarrowKeyPatternsAreTriedWithARealUser) {
  const std::vector<std::string> narrow = {"~llindex", "~vardek:popped:*", "~u*"};
  const std::string shown = "redis redis://archiver:xxxxx@" + redisServer().address() + ": ";
  struct Case {
    std::string name;
    std::vector<std::string> rights;
    std::vector<std::string> keys;
    bool users;                      // alice, bob and carol in llindex
    std::vector<std::string> extra;  // more options
    int status;
    std::string line;  // the start of the redis line
  };
  const std::vector<std::string> check = joined(kRun, kCheckAlso);
  const std::vector<std::string> noSample = joined(kRun, {"+acl|dryrun"});
  const std::vector<std::string> withLease = joined(joined(kRun, kLease), kCheckAlso);
  const Case cases[] = {
      {"users named otherwise",
       check,
       narrow,
       true,
       {},
       254,
       shown + "a run's command is refused: This user has no permissions to access the '"},
      {"no +srandmember",
       noSample,
       narrow,
       true,
       {},
       4,
       shown + "usable as far as checked, llindex holds 3 users, commands allowed; key patterns "
               "not verified (SRANDMEMBER: NOPERM "},
      {"llindex empty",
       check,
       narrow,
       false,
       {},
       4,
       shown + "usable as far as checked, llindex holds 0 users, commands allowed; key patterns "
               "not verified (no user in llindex to try them with)\n"},
      {"llindex empty, no +srandmember",
       noSample,
       narrow,
       false,
       {},
       4,
       shown + "usable as far as checked, llindex holds 0 users, commands allowed; key patterns "
               "not verified (SRANDMEMBER: NOPERM "},
      {"patterns that admit the users",
       check,
       patternsOf({}, {"alice", "bob", "carol"}),
       true,
       {},
       0,
       shown + "ok, llindex holds 3 users, commands allowed\n"},
      {"with -lease, the lease keys not admitted",
       withLease,
       {"~llindex", "~alice", "~bob", "~carol", "~vardek:again:*", "~vardek:popped:*"},
       true,
       {"-lease", "30s"},
       254,
       shown + "a run's command is refused: This user has no permissions to access the "
               "'vardek:lease:"},
      // llindex stands in for the user's keys, lease keys included.
      {"with -lease, llindex empty",
       withLease,
       {"~llindex", "~vardek:again:*", "~vardek:popped:*"},
       false,
       {"-lease", "30s"},
       4,
       shown + "usable as far as checked, llindex holds 0 users, commands allowed; key patterns "
               "not verified (no user in llindex to try them with)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"flushall"});
    if (c.users) seedUsers();
    grant(c.rights, c.keys);
    Home home;
    const Result r = test::run(home.command(with(with(asArchiver(""), c.extra), {"-check"})));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out;
    EXPECT_EQ(redis().members("llindex").size(), c.users ? 3u : 0u);
  }
}

// Every key a run touches is in the list of a user's keys and of the shared
// ones: a user admitted to exactly those does the whole job, with -lease and
// with -once too. And the check asks about every key of the list: without
// any one of them, it refuses, naming that key.
TEST_F(RightsRun, TheListedKeysAreEveryKeyARunTouches) {
  const std::vector<std::string> users = {"alice", "bob", "carol"};
  struct Form {
    std::string name;
    KeyForm form;
    std::vector<std::string> rights;
    std::vector<std::string> extra;
  };
  const Form forms[] = {
      {"plain", KeyForm{}, kRun, {}},
      {"-lease", KeyForm{false, true, false}, joined(kRun, kLease), {"-lease", "30s"}},
      {"-once", KeyForm{false, false, true}, joined(kRun, kOnce), kOnceArgs},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const KeyForm form = f.form;
    const std::vector<std::string>& rights = f.rights;
    const std::vector<std::string>& extra = f.extra;
    redis().cmd({"flushall"});
    seedUsers(form.once);
    grant(rights, patternsOf(form, users));
    Result r;
    // -once -L 1 splits the copies between runs, so that the record is
    // written, read and cleared.
    for (int runs = 0; runs < kOnceRuns && !redis().members("llindex").empty(); ++runs) {
      r = test::run(Home().command(with(with(asArchiver(""), extra), {"-c", "2"})));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (r.status != 0) break;
    }
    EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{});
    for (const std::string& user : users) {
      EXPECT_EQ(redis().lrangeAll(user), std::vector<std::string>{"head"}) << user;
    }

    redis().cmd({"flushall"});
    seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
    for (const std::string& missing : userKeysOf("alice", form).all()) {
      SCOPED_TRACE("without " + missing);
      std::vector<std::string> keys;
      for (const std::string& k : patternsOf(form, {"alice"})) {
        if (k != "~" + missing) keys.push_back(k);
      }
      grant(joined(rights, kCheckAlso), keys);
      r = test::run(Home().command(with(with(asArchiver(""), extra), {"-check"})));
      EXPECT_EQ(r.status, 254) << r.out << r.err;
      EXPECT_NE(r.out.find("a run's command is refused: This user has no permissions to access "
                           "the '" +
                           missing + "' key"),
                std::string::npos)
          << r.out;
    }
  }
}

// Each right that -once adds is needed once a text's copies are split
// between passes: without it a run ends with 254 (the NOPERM of the record's
// read or of the deletion script) before the lists are done. DEL is sent
// only for a list that has lost its head.
TEST_F(RightsRun, EachOnceRightIsNeeded) {
  for (const char* missing :
       {"+hgetall", "+eval", "+llen", "+exists", "+hmget", "+hset", "+hkeys", "+hdel"}) {
    SCOPED_TRACE(missing);
    redis().cmd({"flushall"});
    seedUsers(true);
    std::vector<std::string> rights;
    for (const std::string& r : joined(kRun, kOnce)) {
      if (r != missing) rights.push_back(r);
    }
    grant(rights);
    Result r;
    for (int runs = 0; runs < kOnceRuns && !redis().members("llindex").empty(); ++runs) {
      r = test::run(Home().command(with(asArchiver(""), with({"-c", "2"}, kOnceArgs))));
      ASSERT_EQ(r.startError, "");
      if (r.status != 0) break;
    }
    EXPECT_EQ(r.status, 254) << r.out << r.err;
    EXPECT_NE(r.err.find("NOPERM"), std::string::npos) << r.err;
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
    grantKeys(rights, {"~*"}, skip, without);
  }
  // The same with the key patterns keys.
  void grantKeys(const std::vector<std::string>& rights, const std::vector<std::string>& keys,
                 int skip = -1, const std::vector<std::string>& without = {}) {
    for (int i = 0; i < servers().size(); ++i) {
      std::vector<std::string> cmd = {"acl", "setuser", "archiver", "reset", "on", ">pw"};
      cmd.insert(cmd.end(), keys.begin(), keys.end());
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

// On a cluster every master is asked about the keys of one real user of
// llindex: patterns that do not admit the users are refused, and with no
// user to try them with (SRANDMEMBER refused) the check ends with 4 though
// each master allows the commands. A user admitted to exactly the listed
// keys of every user, the lease keys in their slot-tagged form, does the
// whole job with -lease, and its check passes.
TEST_F(ClusterRightsRun, KeyPatternsTriedWithARealUser) {
  const std::vector<std::string> run = joined(joined(kRun, kCluster), kLease);
  const std::vector<std::string> narrow = {"~llindex", "~vardek:*", "~a*"};
  const std::string shown = "redis " + servers().address("archiver:xxxxx") + ": ";
  struct Case {
    std::string name;
    std::vector<std::string> rights;
    bool listed;  // the listed keys of the users; else narrow
    bool check;
    int status;
    std::string line;  // the start of a line of the output (check)
  };
  const Case cases[] = {
      {"users named otherwise", joined(run, kCheckAlso), false, true, 254,
       shown + "a run's command is refused: This user has no permissions to access the 'user"},
      {"no +srandmember", joined(run, {"+acl|dryrun"}), false, true, 4,
       shown + "usable as far as checked, llindex holds 12 users, commands allowed; key "
               "patterns not verified (SRANDMEMBER: NOPERM "},
      {"the listed keys, run", run, true, false, 0, ""},
      {"the listed keys, check", joined(run, kCheckAlso), true, true, 0,
       shown + "ok, llindex holds 12 users, commands allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client().flushAll();
    const std::vector<std::string> users = seedUsers();
    grantKeys(c.rights, c.listed ? patternsOf({true, true}, users) : narrow);
    std::vector<std::string> args = with(asArchiver(), {"-c", "2", "-lease", "30s"});
    if (c.check) args.push_back("-check");
    const Result r = test::run(Home().command(args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out;
    if (c.check) {
      EXPECT_EQ(client().run({"SCARD", "llindex"}).integer, 12);
      continue;
    }
    EXPECT_EQ(client().run({"SCARD", "llindex"}).integer, 0);
    for (const std::string& user : users) {
      EXPECT_EQ(client().run({"LRANGE", user, "0", "-1"}).items, std::vector<std::string>{"head"});
    }
  }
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
       "; a run needs +spop +lrange +lrem +sadd +expire +ping +evalsha +eval +time +zadd +zscore "
       "+zrem +zrangebyscore +scard +role +wait\n",
       3},
      {"check without +wait", joined(joined(kRun, {"+role"}), kCheckAlso), true, 254,
       "a run's command is refused: This user has no permissions to run the 'wait' command", 3},
      {"run without +role", joined(kRun, {"+wait"}), false, 254,
       "Redis error: redis sentinel: ROLE of " + master + ": NOPERM", 3},
      {"run without +wait", joined(kRun, {"+role"}), false, 254, "Redis error: wait: NOPERM", -1},
      // The patterns after resetkeys admit none of the users.
      {"check with narrow keys, without +srandmember",
       joined(joined(kRun, kSentinel),
              {"+acl|dryrun", "resetkeys", "~llindex", "~vardek:popped:*", "~u*"}),
       true, 4,
       "redis " + shown + ": usable as far as checked, master " + master +
           ", llindex holds 3 users, commands allowed; key patterns not verified (SRANDMEMBER: "
           "NOPERM ",
       3},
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
