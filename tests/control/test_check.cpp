// -check against real servers: the line of each target, the status of the
// first unusable one, and that a check changes nothing in the stores or on
// disk.
#include <sys/stat.h>

#include <filesystem>

#include "support/capture.h"
#include "support/e2e.h"
#include "support/influx_server.h"

namespace vardek {
namespace {

using test::CaptureServer;
using test::Home;
using test::Result;
using test::with;

// An address on which nothing listens.
constexpr const char* kClosed = "127.0.0.1:1";

class CheckRun : public test::RunTest {
 protected:
  // The arguments of storeArgs with the value after option replaced.
  std::vector<std::string> replaced(const std::string& option, const std::string& value) const {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) args[i + 1] = value;
    }
    return args;
  }
};

TEST_F(CheckRun, BothStoresUpChangesNothing) {
  const std::string now = std::to_string(test::nowSeconds());
  seed("alice", {"imap:" + now + ":10.0.0.1"});
  seed("bob", {"imap:" + now + ":10.0.0.2", "pop3:" + now + ":10.0.0.3"});
  Home home;
  Result r = test::run(home.command(with(storeArgs(), {"-check"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string redisLine =
      "redis " + redisServer().address() + ": ok, llindex holds 2 users, commands allowed\n";
  EXPECT_EQ(r.out, "log " + home.logFile() + ": ok, writable\npidfile " + home.pidFile() +
                       ": ok, writable\nmongodb " + mongoServer().uri() + ": ok, database " + db() +
                       "\n" + redisLine);

  EXPECT_EQ(redis().members("llindex"), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(redis().lrangeAll("alice"),
            (std::vector<std::string>{"head", "imap:" + now + ":10.0.0.1"}));
  EXPECT_EQ(redis().lrangeAll("bob").size(), 3u);
  EXPECT_EQ(redis().ttl("alice"), -1);
  EXPECT_EQ(mongo().collections(db()), std::vector<std::string>{});
  EXPECT_FALSE(test::fileExists(home.logFile()));
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// Each unusable target gets its line and the status a run would end with;
// the other targets are still tried and reported.
TEST_F(CheckRun, UnusableTargetEndsWithItsStatus) {
  struct Case {
    std::string name;
    bool logDir, runDir;
    std::vector<std::string> args;
    int status;
    std::string line;  // the start of the line of the unusable target
  };
  const std::vector<Case> cases = {
      {"redis", true, true, replaced("-r", kClosed), 254, std::string("redis ") + kClosed + ": "},
      {"mongodb", true, true, replaced("-m", std::string("mongodb://") + kClosed), 253,
       std::string("mongodb mongodb://") + kClosed + ": "},
      {"log folder missing", false, true, storeArgs(), 252, "log "},
      {"run folder missing", true, false, storeArgs(), 251, "pidfile "},
      // The order of a run: the log comes before MongoDB.
      {"log and mongodb", false, true, replaced("-m", std::string("mongodb://") + kClosed), 252,
       "log "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(c.logDir, c.runDir);
    Result r = test::run(home.command(with(c.args, {"-check"})));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string lines = "\n" + r.out;
    EXPECT_NE(lines.find("\n" + c.line), std::string::npos) << r.out;
    EXPECT_EQ(lines.find("\n" + c.line + "ok"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Start:"), std::string::npos);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
    EXPECT_FALSE(std::filesystem::exists(home.dir() + "/log") && !c.logDir);
  }
}

TEST_F(CheckRun, UnwritableFilesAreNamed) {
  Home home;
  std::filesystem::create_directory(home.dir() + "/log/dir");
  ::mkfifo((home.dir() + "/run/fifo.pid").c_str(), 0666);
  Result r = test::run(home.command(with(
      storeArgs(), {"-l", home.dir() + "/log/dir", "-p", home.dir() + "/run/fifo.pid", "-check"})));
  EXPECT_EQ(r.status, 252) << r.out;
  EXPECT_NE(r.out.find("log " + home.dir() + "/log/dir: not a regular file or character device\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("pidfile " + home.dir() + "/run/fifo.pid: not a regular file\n"),
            std::string::npos)
      << r.out;
}

// A Redis user that may not send one of a run's commands does not pass; with
// -lease, the lease scripts and the lease keys count among those commands.
TEST_F(CheckRun, RedisUserRefusedARunsCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> rules;  // after "~*", "&*", "+@all"; or in place of "~*"
    bool allKeys;
    std::vector<std::string> extra;  // more options
    std::string named;               // in the refusal
  };
  const Case cases[] = {
      {"no spop", {"-spop"}, true, {}, "spop"},
      {"no eval, with -lease", {"-eval"}, true, {"-lease", "30s"}, "eval"},
      {"no evalsha, with -lease", {"-evalsha"}, true, {"-lease", "30s"}, "evalsha"},
      {"no zadd, with -lease", {"-zadd"}, true, {"-lease", "30s"}, "zadd"},
      {"no lease keys, with -lease", {"~user*", "~llindex"}, false, {"-lease", "30s"}, "vardek:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> setUser = {"acl", "setuser", "limited", "reset",
                                        "on",  ">pw",     "&*",      "+@all"};
    if (c.allKeys) setUser.push_back("~*");
    setUser.insert(setUser.end(), c.rules.begin(), c.rules.end());
    ASSERT_EQ(redis().cmd(setUser), "OK");
    Home home;
    const std::string address = "redis://limited:pw@" + redisServer().address();
    std::vector<std::string> extra = {"-check"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    Result r = test::run(home.command(with(replaced("-r", address), extra)));
    redis().cmd({"acl", "deluser", "limited"});
    EXPECT_EQ(r.status, 254) << r.out;
    EXPECT_NE(r.out.find("redis redis://limited:xxxxx@" + redisServer().address() +
                         ": a run's command is refused: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":pw@"), std::string::npos) << r.out;
  }
  // The same user with every right passes with -lease.
  ASSERT_EQ(redis().cmd({"acl", "setuser", "limited", "reset", "on", ">pw", "~*", "&*", "+@all"}),
            "OK");
  Home home;
  Result r =
      test::run(home.command(with(replaced("-r", "redis://limited:pw@" + redisServer().address()),
                                  {"-check", "-lease", "30s"})));
  redis().cmd({"acl", "deluser", "limited"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("commands allowed"), std::string::npos) << r.out;
}

// Xymon and InfluxDB reached, nothing sent to either; an unusable one alone
// gives 3.
TEST_F(CheckRun, ReportServers) {
  test::InfluxServer influx;
  CaptureServer xymon(CaptureServer::Mode::ReadToClose);
  Home home;
  Result r = test::run(
      home.command(with(storeArgs(), {"-x", xymon.address(), "-i", influx.url(), "-check"})));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("xymon " + xymon.address() + ": ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("influxdb " + influx.url() + ": ok, database dovecot exists\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(xymon.waitFor(1, std::chrono::seconds(5)), std::vector<std::string>{""});
  EXPECT_EQ(influx.query("SHOW MEASUREMENTS").find("tolvane"), std::string::npos);

  influx.query("DROP DATABASE dovecot");
  r = test::run(home.command(with(storeArgs(), {"-x", kClosed, "-i", influx.url(), "-check"})));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find(std::string("xymon ") + kClosed + ": dial tcp"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("influxdb " + influx.url() + ": database not found: dovecot\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace vardek
