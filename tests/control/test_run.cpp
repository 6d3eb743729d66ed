// Whole runs of the built binary against real Redis and FerretDB servers: a
// normal run over several users and months, the Start and Stop lines byte for
// byte, runs with no workers and with an empty index set, and the start-up
// ends that come before any work (version line, missing log directory).
#include <unistd.h>

#include <climits>
#include <regex>
#include <set>

#include "support/e2e.h"

namespace vardek {
namespace {

using test::entry;
using test::Home;
using test::maskTimes;
using test::Result;
using test::splitLines;
using test::StopCounts;
using test::with;

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf);
  return buf;
}

class Run : public test::RunTest {};
// The normal run also on each storage handler of FerretDB.
class RunOnEachBackend : public test::OnEachBackend<Run> {};
INSTANTIATE_TEST_SUITE_P(Backends, RunOnEachBackend, test::kBackends, test::backendTestName);

// Several users over three months with malformed entries between them: each
// document lands in its month's collection (the current month in the -d
// database, the others in database lastlogin), the handled entries leave the
// lists, the heads stay, each list gets the default expiry, and each
// malformed entry is reported once.
TEST_P(RunOnEachBackend, NormalRunArchivesEveryUserByMonth) {
  const int64_t now = test::nowSeconds();
  const std::string cur = test::monthKey(now);
  // 15 December 2016 21:00 in the run's zone.
  const int64_t dec2016 = 1481803200;
  // 28 February 2017 20:00 UTC is already 1 March 05:00 in the run's zone.
  const int64_t mar2017 = 1488312000;
  ASSERT_NE(cur, "1612");
  ASSERT_NE(cur, "1703");

  seed("alice", {entry("imap", now - 100, "10.0.0.1"), entry("pop3", dec2016, "10.0.0.2"),
                 entry("imap", now - 50, "10.0.0.3")});
  seed("bob", {"imap:12ab:10.0.0.1", "", "imap", entry("imap", now - 10, "2001:db8::1")});
  seed("carol", {entry("smtp", mar2017, "192.168.1.1")});
  seed("dave", {});
  seed("erin", {entry("imap", now - 5, "10.9.9.9"), entry("imap", now - 5, "10.9.9.9")});

  Home home;
  const int64_t before = test::nowSeconds();
  Result r = test::run(home.command(with(storeArgs(), {"-c", "3"})));
  const int64_t after = test::nowSeconds();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  test::StartFields f = home.startFields("testhost");
  f.Concurrent = "3";
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_EQ(out.size(), 9u) << r.out;
  EXPECT_EQ(out[0], f.line());
  EXPECT_EQ(out[1], "Done 0\n");
  EXPECT_EQ(out[2], "Done 1\n");
  EXPECT_EQ(out[3], "Done 2\n");
  EXPECT_EQ(out[4], "Waiting WG\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        std::regex_match(out[5 + i], std::regex("ID \\(" + std::to_string(i) + "\\): [0-2]\n")))
        << out[5 + i];
  }
  StopCounts stop;
  ASSERT_TRUE(test::parseStop(out[8], &stop)) << out[8];
  EXPECT_EQ(stop.user, 5);
  EXPECT_EQ(stop.login, 10);
  EXPECT_EQ(stop.errors, 0);
  EXPECT_EQ(stop.rem, 10);
  EXPECT_EQ(stop.duplicate, 0);

  // The log: the Start line first, the Stop line last, between them one
  // report per malformed entry and one "LLINDEX empty" per producer.
  std::vector<std::string> log = splitLines(maskTimes(home.log()));
  ASSERT_GE(log.size(), 2u) << home.log();
  EXPECT_EQ(log.front(), "<T> " + f.line());
  EXPECT_EQ(log.back(), "<T> " + out[8] + "\n");
  std::multiset<std::string> middle(log.begin() + 1, log.end() - 1);
  std::multiset<std::string> fixed;
  int emptyIndex = 0;
  bool dateError = false;
  for (const std::string& line : middle) {
    if (line.rfind("<T> LLINDEX empty: ", 0) == 0) {
      ++emptyIndex;
    } else if (line.rfind("<T> Date Error: ", 0) == 0) {
      dateError = true;
      EXPECT_TRUE(line.ends_with(" - bob - imap:12ab:10.0.0.1\n")) << line;
      EXPECT_NE(line.find("12ab"), line.rfind("12ab")) << "the error names the text: " << line;
    } else {
      fixed.insert(line);
    }
  }
  EXPECT_EQ(emptyIndex, 3);
  EXPECT_TRUE(dateError);
  EXPECT_EQ(fixed, (std::multiset<std::string>{"<T> Login empty:  bob\n",
                                               "<T> Login format error:  imap bob\n"}));

  // Redis: every list is down to its head with the 487-day expiry, and the
  // index set is gone.
  EXPECT_EQ(redis().cmd({"EXISTS", "llindex"}), "0");
  for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(redis().lrangeAll(user), std::vector<std::string>{"head"});
    int64_t ttl = redis().ttl(user);
    EXPECT_LE(ttl, 42076800);
    EXPECT_GE(ttl, 42076800 - 60);
  }

  // MongoDB: the current month in the -d database, the other months in
  // database lastlogin, nothing anywhere else.
  EXPECT_EQ(mongo().collections(db()), std::vector<std::string>{"lastlogin_" + cur});
  EXPECT_EQ(mongo().collections("lastlogin"),
            (std::vector<std::string>{"lastlogin_1612", "lastlogin_1703"}));
  struct Want {
    std::string database, collection, user, protocol, ip;
    int64_t date;
  };
  const Want wants[] = {
      {db(), "lastlogin_" + cur, "alice", "imap", "10.0.0.1", now - 100},
      {db(), "lastlogin_" + cur, "alice", "imap", "10.0.0.3", now - 50},
      {db(), "lastlogin_" + cur, "bob", "imap", "2001:db8::1", now - 10},
      {db(), "lastlogin_" + cur, "erin", "imap", "10.9.9.9", now - 5},
      {db(), "lastlogin_" + cur, "erin", "imap", "10.9.9.9", now - 5},
      {"lastlogin", "lastlogin_1612", "alice", "pop3", "10.0.0.2", dec2016},
      {"lastlogin", "lastlogin_1703", "carol", "smtp", "192.168.1.1", mar2017},
  };
  std::map<std::string, std::vector<test::StoredLogin>> found;
  for (auto& s : mongo().find(db(), "lastlogin_" + cur)) {
    found[db() + ".lastlogin_" + cur].push_back(s);
  }
  for (std::string c : {"lastlogin_1612", "lastlogin_1703"}) {
    for (auto& s : mongo().find("lastlogin", c)) found["lastlogin." + c].push_back(s);
  }
  std::multiset<std::string> got;
  std::multiset<std::string> want;
  for (const auto& [where, docs] : found) {
    for (const test::StoredLogin& s : docs) {
      got.insert(where + " " + s.user + " " + s.protocol + " " + s.ip + " " +
                 std::to_string(s.dateMs));
      std::vector<std::string> keys = s.keys;
      std::erase(keys, "_id");
      EXPECT_EQ(keys, (std::vector<std::string>{"user", "protocol", "ip", "date", "insert"}));
      EXPECT_GE(s.insertMs, (before - 1) * 1000);
      EXPECT_LE(s.insertMs, (after + 1) * 1000);
    }
  }
  for (const Want& w : wants) {
    want.insert(w.database + "." + w.collection + " " + w.user + " " + w.protocol + " " + w.ip +
                " " + std::to_string(w.date * 1000));
  }
  EXPECT_EQ(got, want);

  // The normal end removes the PID file.
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// The Start line carries the whole Options record (Month still empty), on
// standard output and in the log; the Stop line ends in "\n\r" on standard
// output and "\n\r\n" in the log, both with the same counts.
TEST_F(Run, StartAndStopLinesByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the store options
    bool hostFromSystem;            // no -H
    bool relativeLog;               // -l and -p relative to the working directory
    std::function<void(test::StartFields*)> fields;
  };
  const Case cases[] = {
      {"defaults", {}, true, false, [](test::StartFields*) {}},
      {"every option",
       {"-t", "720h", "-T", "90m", "-L", "010", "-c", "2", "-E", "7", "-t=1.5s"},
       false,
       false,
       [](test::StartFields* f) {
         f->RedisTTL = "1.5s";
         f->Timeout = "1h30m0s";
         f->MaxLogins = "8";
         f->Concurrent = "2";
         f->MaxError = "7";
       }},
      {"negative and fractional values",
       {"-T", "-5m", "-L", "-3", "-t", "1.0003s"},
       false,
       false,
       [](test::StartFields* f) {
         f->RedisTTL = "1.0003s";
         f->Timeout = "-5m0s";
         f->MaxLogins = "-3";
       }},
      {"debug",
       {"-D", "-c", "2"},
       false,
       false,
       [](test::StartFields* f) {
         f->Debug = "true";
         f->Concurrent = "2";
       }},
      {"paths given",
       {"-l", "log/../log/other.log", "-p", "./run/x.pid"},
       false,
       true,
       [](test::StartFields* f) {
         f->LogFile = "log/../log/other.log";
         f->Pidfile = "./run/x.pid";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis().cmd({"FLUSHALL"});
    Home home;
    std::vector<std::string> args = storeArgs();
    if (c.hostFromSystem) args.resize(args.size() - 2);
    Result r = test::run(home.command(with(args, c.args)));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    test::StartFields f = home.startFields(c.hostFromSystem ? systemHostname() : "testhost");
    c.fields(&f);
    std::vector<std::string> out = splitLines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out.front(), f.line());
    StopCounts stop;
    ASSERT_TRUE(test::parseStop(out.back(), &stop)) << out.back();
    EXPECT_EQ(stop.user + stop.login + stop.errors + stop.rem + stop.duplicate, 0);
    // No text after the Stop line's carriage return.
    EXPECT_TRUE(r.out.ends_with("- duplicate: 0\n\r"));

    std::string logPath = c.relativeLog ? home.dir() + "/log/other.log" : home.logFile();
    std::string log = test::readFile(logPath);
    std::vector<std::string> lines = splitLines(maskTimes(log));
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(lines.front(), "<T> " + f.line());
    EXPECT_EQ(lines.back(), "<T> " + out.back() + "\n");
    EXPECT_TRUE(log.ends_with("- duplicate: 0\n\r\n"));
    EXPECT_TRUE(
        std::regex_match(log.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
    EXPECT_FALSE(test::fileExists(home.dir() + "/run/x.pid"));
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
}

// A log file that exists is appended to, never truncated.
TEST_F(Run, LogFileIsAppended) {
  Home home;
  test::writeFile(home.logFile(), "earlier line\n");
  Result r = test::run(home.command(with(storeArgs(), {"-c", "0"})));
  EXPECT_EQ(r.status, 0);
  std::string log = home.log();
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;
  EXPECT_EQ(test::countOf(log, "Start: "), 1u);
}

// Concurrent 0 starts no worker: no Done and no ID lines, all counts zero,
// and the index set is left alone.
TEST_F(Run, ConcurrentZeroStartsNoWorker) {
  seed("alice", {"imap:1489579200:10.0.0.1"});
  Home home;
  Result r = test::run(home.command(with(storeArgs(), {"-c", "0"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StartFields f = home.startFields("testhost");
  f.Concurrent = "0";
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], f.line());
  EXPECT_EQ(out[1], "Waiting WG\n");
  StopCounts stop;
  ASSERT_TRUE(test::parseStop(out[2], &stop)) << out[2];
  EXPECT_EQ(stop.user + stop.login + stop.errors + stop.rem + stop.duplicate, 0);
  EXPECT_EQ(maskTimes(home.log()), "<T> " + f.line() + "<T> " + out[2] + "\n");
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{"alice"});
  EXPECT_EQ(redis().lrangeAll("alice").size(), 2u);
  EXPECT_EQ(redis().ttl("alice"), -1);
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// An empty index set with two workers: both producers end at once.
TEST_F(Run, EmptySetWithTwoWorkers) {
  Home home;
  Result r = test::run(home.command(with(storeArgs(), {"-c", "2"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StartFields f = home.startFields("testhost");
  f.Concurrent = "2";
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], f.line());
  EXPECT_EQ(out[1] + out[2] + out[3] + out[4] + out[5],
            "Done 0\nDone 1\nWaiting WG\nID (0): 0\nID (1): 0\n");
  StopCounts stop;
  ASSERT_TRUE(test::parseStop(out[6], &stop)) << out[6];
  EXPECT_EQ(stop.user + stop.login + stop.errors + stop.rem + stop.duplicate, 0);

  std::vector<std::string> log = splitLines(maskTimes(home.log()));
  ASSERT_EQ(log.size(), 4u) << home.log();
  EXPECT_EQ(log[0], "<T> " + f.line());
  EXPECT_TRUE(log[1].starts_with("<T> LLINDEX empty: ")) << log[1];
  EXPECT_EQ(log[1], log[2]);
  EXPECT_EQ(log[3], "<T> " + out[6] + "\n");
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// A log file that cannot be opened ends the run before the PID file and
// before the Start line; -v never gets that far.
TEST_F(Run, MissingLogDirectory) {
  Home home(/*logDir=*/false);
  Result r = test::run(home.command(storeArgs()));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 252);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Log file error:  \\S.*\n"))) << r.out;
  // The same line on standard error, which a scheduler's journal keeps.
  EXPECT_EQ(r.err, r.out);
  EXPECT_NE(r.out.find(home.logFile()), std::string::npos) << r.out;
  EXPECT_FALSE(test::fileExists(home.pidFile()));
  EXPECT_FALSE(test::fileExists(home.dir() + "/log"));

  Result v = test::run(home.command(with(storeArgs(), {"-v"})));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, home.exe() + " v3.0.0\n");
  EXPECT_EQ(v.err, "");
  EXPECT_FALSE(test::fileExists(home.dir() + "/log"));
  EXPECT_FALSE(test::fileExists(home.pidFile()));
}

// A normal end leaves nothing of the process behind in /dev/shm. The MongoDB
// client keeps its counters in /dev/shm/mongoc-<pid> until it is cleaned up;
// a file left there makes a later process that gets the same id write a
// warning on standard error, which carries only the option parser's errors.
TEST_F(Run, NormalEndLeavesNoSharedMemory) {
  Home home;
  test::Background run(home.command(with(storeArgs(), {"-c", "0"})));
  ASSERT_TRUE(run.started());
  const std::string shm = "/dev/shm/mongoc-" + std::to_string(run.pid());
  Result r = run.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(test::fileExists(shm)) << shm;
}

}  // namespace
}  // namespace vardek
