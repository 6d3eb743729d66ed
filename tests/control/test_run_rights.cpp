// The Redis rights the README and the man page list, held by an ACL user
// that has exactly those: a run (with the metrics file, which reads the size
// of llindex), a run with /db, a run with -lease and a check each do their
// whole job; a run without one of its rights does not end as a success.
// Through sentinels, the master is asked its ROLE too.
#include <string>
#include <vector>

#include "support/e2e.h"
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
const std::vector<std::string> kSentinel = {"+role"};
// The check asks the server whether its own user may send a run's commands.
const std::vector<std::string> kCheckAlso = {"+srandmember", "+acl|dryrun"};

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

// The master of a sentinel address holds the ACL user; the sentinel asks
// for no password.
TEST_F(RightsRun, SentinelAddressNeedsRole) {
  test::SentinelGroup group(test::SentinelSetup{0, 1, "", {}});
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
  };
  const Case cases[] = {
      {"run", joined(kRun, kSentinel), false, 0, ""},
      {"check", joined(joined(kRun, kSentinel), kCheckAlso), true, 0,
       "redis " + shown + ": ok, master " + master + ", llindex holds 3 users, commands allowed\n"},
      {"check without ACL DRYRUN", joined(joined(kRun, kSentinel), {"+srandmember"}), true, 4,
       "; a run needs +spop +lrange +lrem +sadd +expire +ping +scard +role\n"},
      {"run without +role", kRun, false, 254,
       "Redis error: redis sentinel: ROLE of " + master + ": NOPERM"},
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
    const size_t left = c.check || c.status != 0 ? 3 : 0;
    EXPECT_EQ(redis.members("llindex").size(), left);
  }
}

}  // namespace
}  // namespace vardek
