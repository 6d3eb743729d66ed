// -check against real servers: the line of each target, the status of the
// first unusable one, and that a check changes nothing in the stores or on
// disk.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
// the other targets are still tried and reported. An unreachable MongoDB
// fails at the dial's limit, which the test build of the program shortens.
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
    Home home(c.logDir, c.runDir, test::kTestLimitsBinary);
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
      {"no evalsha", {"-evalsha"}, true, {}, "evalsha"},
      {"no zadd", {"-zadd"}, true, {}, "zadd"},
      {"no key of the popped users' records", {"~user*", "~llindex"}, false, {}, "vardek:popped"},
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
  // The same user with every right passes with -lease, a user in llindex to
  // try the key patterns with.
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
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

// The rights a run without -lease needs, as the check lists them; an ACL
// user with exactly these (and SCARD for the check) may not ask ACL DRYRUN.
constexpr const char* kRunRights =
    "+spop +lrange +lrem +sadd +expire +ping +evalsha +eval +time +zadd +zscore +zrem "
    "+zrangebyscore +scard";

// The statuses a check ends with beyond a single unusable store: a check
// never says ok for rights it could not verify (4, and only when nothing
// else failed), and refuses what a run would refuse before taking a user:
// root in another user's folders (252), a metrics folder the run's end
// cannot write in (3), a refused environment value (2).
TEST_F(CheckRun, StatusOfWhatARunWouldRefuse) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const bool root = ::geteuid() == 0;
  const std::string limited = "redis://checker:pw@" + redisServer().address();
  struct Case {
    std::string name;
    std::string redis;                       // -r; empty: the test's server, default user
    std::vector<std::string> extra;          // more options (the home's folder is %)
    std::vector<std::string> env;            // more environment
    std::function<void(const Home&)> setUp;  // null: none
    int status;
    std::vector<std::string> lines;  // each a line of standard output, or of standard error
    bool needsRoot = false;
    std::string shell = {};  // a shell script that execs the check; empty: none
  };
  // A user in llindex, so that only what a row changes keeps the check from
  // passing.
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  const std::string unverified = "redis redis://checker:xxxxx@" + redisServer().address() +
                                 ": usable as far as checked, llindex holds 1 user; rights not "
                                 "verified (ACL DRYRUN: NOPERM ";
  const std::string needs = std::string("a run needs ") + kRunRights + "\n";
  const auto foreignLog = [nobody](const Home& h) {
    ASSERT_EQ(::chown((h.dir() + "/log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  };
  std::vector<Case> cases = {
      {"dryrun refused", limited, {}, {}, nullptr, 4, {unverified, needs}},
      {"dryrun refused, with /db",
       limited + "/0",
       {},
       {},
       nullptr,
       4,
       {std::string("a run needs ") + kRunRights + " +select\n"}},
      {"metrics folder missing",
       "",
       {"-metrics", "%/none/vardek.prom"},
       {},
       nullptr,
       3,
       {"metrics %/none/vardek.prom: create %/none/.vardek.prom."}},
      {"metrics folder writable",
       "",
       {"-metrics", "%/vardek.prom"},
       {},
       nullptr,
       0,
       {"metrics %/vardek.prom: ok, writable\n"}},
      {"metrics name not .prom",
       "",
       {"-metrics", "%/vardek.txt"},
       {},
       nullptr,
       0,
       {"metrics %/vardek.txt: ok, writable\n",
        "metrics %/vardek.txt: warning: node_exporter's textfile collector reads only names "
        "ending in .prom\n"}},
      {"metrics before unverified",
       limited,
       {"-metrics", "%/none/vardek.prom"},
       {},
       nullptr,
       3,
       {unverified}},
      {"root in another user's folders",
       "",
       {},
       {},
       foreignLog,
       252,
       {"log %/log/vardek.log: running as root in folders owned by nobody; run it as that user: "
        "runuser -u nobody -- %/vardek "},
       true},
      {"root refusal before unverified", limited, {}, {}, foreignLog, 252, {unverified}, true},
      {"refused environment value",
       "",
       {},
       {"VARDEK_INFLUXDB=ftp://influx:8086"},
       nullptr,
       2,
       {"invalid value \"ftp://influx:8086\" for VARDEK_INFLUXDB: the address must start with "
        "http:// or https://\n"}},
  };
  // A run refuses a -c beyond the open-file limit before it opens anything.
  cases.push_back({"-c beyond the open-file limit",
                   "",
                   {"-c", "500"},
                   {},
                   nullptr,
                   2,
                   {"-c 500 needs up to 1532 open files (3 per worker index and 32 more), above "
                    "the open-file limit of 64; the largest -c that fits is 10\n"},
                   false,
                   "ulimit -n 64 && exec \"$0\" \"$@\""});
  ASSERT_EQ(redis().cmd({"acl", "setuser", "checker", "reset", "on", ">pw", "~*", "&*", "+spop",
                         "+lrange", "+lrem", "+sadd", "+expire", "+ping", "+scard", "+select"}),
            "OK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    Home home;
    if (c.setUp) c.setUp(home);
    const auto placed = [&home](std::string text) {
      for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at))
        text.replace(at, 1, home.dir());
      return text;
    };
    std::vector<std::string> args = c.redis.empty() ? storeArgs() : replaced("-r", c.redis);
    for (const std::string& e : c.extra) args.push_back(placed(e));
    args.push_back("-check");
    test::Command cmd = home.command(args);
    cmd.env.insert(cmd.env.end(), c.env.begin(), c.env.end());
    if (!c.shell.empty()) {
      cmd.args.insert(cmd.args.begin(), {"/bin/sh", "-c", c.shell});
      cmd.path = "/bin/sh";
    }
    Result r = test::run(cmd);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string both = "\n" + r.out + r.err;
    for (const std::string& line : c.lines) {
      const std::string wanted = placed(line);
      const bool whole = wanted.ends_with('\n');
      EXPECT_TRUE(whole ? both.find(wanted) != std::string::npos
                        : both.find("\n" + wanted) != std::string::npos)
          << wanted << "\nin:\n"
          << r.out << r.err;
    }
    EXPECT_FALSE(test::fileExists(home.logFile()));
    EXPECT_FALSE(test::fileExists(home.pidFile()));
    // The probe of the metrics folder leaves nothing behind.
    for (const auto& entry : std::filesystem::directory_iterator(home.dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".vardek")) << entry.path();
    }
  }
  redis().cmd({"acl", "deluser", "checker"});
}

// Xymon and InfluxDB reached, nothing sent to either; an unusable one alone
// gives 3.
TEST_F(CheckRun, ReportServers) {
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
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
