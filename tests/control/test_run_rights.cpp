// The Redis rights the README and the man page list, held by an ACL user
// that has exactly those: a run (with the metrics file, which reads the size
// of llindex), a run with /db, a run with -lease and a check each do their
// whole job; a run without one of its rights does not end as a success.
#include <string>
#include <vector>

#include "support/e2e.h"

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

}  // namespace
}  // namespace vardek
