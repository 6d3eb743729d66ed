// Partial failures against real servers, beside the whole-server faults: one
// Redis connection killed, a dial refused by maxclients, commands refused by
// an ACL or a memory limit, a server idle limit shorter than one user,
// FerretDB restarted under a run that authenticates with PLAIN, a unique
// index that refuses documents already stored, a stop that cuts a long
// user, and the reply to a pop lost. Each run is audited entry by entry: no
// well-formed entry lost, no entry stored twice (a second copy needs an
// "lrem" reply that was lost, and each case here is one run), at most the
// users in flight left out of llindex with entries, and "rem" equal to what
// left Redis. A failure of Redis fails the run at once, with its own status
// and the first error.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "pipeline/popped.h"
#include "stores/redis_popped.h"
#include "support/faults.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 4;

int64_t seededEntries(const f::Workload& w) {
  int64_t n = 0;
  for (const auto& [user, list] : w.users()) n += static_cast<int64_t>(list.size());
  return n;
}

// The audit of one run under a partial fault.
void expectNothingLost(const f::Audit& a, const f::Workload& w, const test::StopCounts& stop,
                       int workers, const std::string& log) {
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  f::expectLeftOutNamed(a, log);
  EXPECT_EQ(f::total(a.duplicates), 0);
  // In flight, and the batch popped ahead of the workers.
  EXPECT_LE(a.leftOut.size(), static_cast<size_t>(3 * workers + kPopBatch)) << a.leftOut.size();
  std::set<std::string> storedAndListed;
  for (const f::DocKey& d : a.storedAndListed) storedAndListed.insert(d.user);
  EXPECT_LE(storedAndListed.size(), static_cast<size_t>(3 * workers));
  EXPECT_EQ(stop.rem, seededEntries(w) - a.listed);
}

// A run that Redis failed: its status, the first error once on standard
// error and in the log, after the stop request it made (unless a stop came
// first: the log names only the first cause).
void expectRedisFailed(const Result& r, const Home& home, const std::string& errorStart,
                       bool stoppedFirst = false) {
  EXPECT_EQ(r.status, 254);
  EXPECT_TRUE(r.err.starts_with("Redis error: " + errorStart)) << r.err;
  EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;
  const std::string log = home.log();
  EXPECT_EQ(test::countOf(log, "Stop requested: "), 1u) << log;
  EXPECT_EQ(test::countOf(log, "Stop requested: Redis failed\n"), stoppedFirst ? 0u : 1u) << log;
  EXPECT_EQ(test::countOf(log, " " + r.err), 1u) << log;
}

std::string redisUrl(const std::string& user, const std::string& address) {
  return "redis://" + user + ":pw@" + address;
}

// Puts a server setting back when the case ends, also when it fails.
class ConfigBack {
 public:
  ConfigBack(std::string address, std::string key, std::string value)
      : address_(std::move(address)), key_(std::move(key)), value_(std::move(value)) {}
  ~ConfigBack() { test::RedisClient(address_).cmd({"CONFIG", "SET", key_, value_}); }
  ConfigBack(const ConfigBack&) = delete;
  ConfigBack& operator=(const ConfigBack&) = delete;

 private:
  std::string address_, key_, value_;
};

using PartialFaults = f::FaultTest;

// A remover's connection (the one whose last command was a pass's
// "expire") is killed in the middle of a run. Either the pool finds it dead
// before its next use and replaces it, or the command that meets it fails
// the run at once; the users in flight are all that can be left out.
TEST_F(PartialFaults, RemoverConnectionKilled) {
  constexpr int kUsers = 200;
  f::Workload w;
  w.addMany("user", kUsers, 10, test::nowSeconds() - 60);
  w.seed(redisServer().address());

  Home home;
  test::Background run(f::runCommand(home, with(storeArgs(), {"-c", std::to_string(kWorkers)})));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(test::waitFor([&] { return f::scard(redis()) <= kUsers - 20; }));
  bool killed = false;
  for (int tries = 0; tries < 400 && !killed; ++tries) {
    std::istringstream clients(redis().cmd({"CLIENT", "LIST"}));
    for (std::string line; std::getline(clients, line);) {
      if (line.find(" cmd=expire ") == std::string::npos) continue;
      const std::string id = line.substr(3, line.find(' ') - 3);
      killed = redis().cmd({"CLIENT", "KILL", "ID", id}) == "1";
      break;
    }
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(killed);
  Result r = run.wait();
  ASSERT_EQ(r.startError, "");
  EXPECT_FALSE(r.timedOut);
  if (r.status != 0) expectRedisFailed(r, home, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0);

  f::Audit a = auditSettled(w);
  expectNothingLost(a, w, stop, kWorkers, home.log());
  std::printf("[ measured ] status %d; %zu users left out, %lld entries listed, rem %lld\n",
              r.status, a.leftOut.size(), static_cast<long long>(a.listed),
              static_cast<long long>(stop.rem));
}

// args with -r the address given.
std::vector<std::string> withRedis(std::vector<std::string> args, const std::string& address) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-r") args[i + 1] = address;
  }
  return args;
}

// A pop of llindex in whatever form a run sends it: the batch's script by
// its digest or by its text, or a plain SPOP.
bool isPop(const test::SilentProxy::Command& c) {
  if (c.size() < 2) return false;
  std::string name = c[0];
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const std::vector<std::string> pop = popBatchCommand("", std::chrono::seconds(1), 1, {});
  if (name == "evalsha") return c[1] == pop[1];
  if (name == "eval") return c[1] == poppedScriptText(pop)[1];
  return name == "spop" && c[1] == "llindex";
}

// The reply to a run's second pop is lost: the server took a batch of users
// out of llindex, and the connection broke before their names reached the
// run, which says so and fails. Every user it left out of llindex with
// entries has a record, written by the pop itself, so once the records have
// come due one more run takes them back by itself, with no login since: no
// user left out of llindex with entries, nothing listed, no key of the
// first run left, nothing stored twice but what the first run had stored
// and not removed.
TEST_F(PartialFaults, PopReplyLost) {
  constexpr int kUsers = 100;
  f::Workload w;
  w.addMany("user", kUsers, 10, test::nowSeconds() - 60);
  w.seed(redisServer().address());
  // The script known to the server beforehand, so that no pop is sent twice
  // (NOSCRIPT, then its text) and the second pop sent is the second batch.
  const std::vector<std::string> pop = popBatchCommand("", std::chrono::seconds(1), 1, {});
  redis().cmd({"SCRIPT", "LOAD", poppedScriptText(pop)[1]});
  test::SilentProxy proxy(redisServer().port());
  proxy.loseReplies([pops = 0](const auto& c) mutable { return isPop(c) && ++pops == 2; }, 1);

  Home home(true, true, test::kTestLimitsBinary);
  const std::vector<std::string> args = with(storeArgs(), {"-c", "2"});
  const Result r = test::run(f::runCommand(home, withRedis(args, proxy.address())));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(proxy.lost(), 1);
  expectRedisFailed(r, home, "");
  EXPECT_EQ(test::countOf(home.log(), "Pop reply lost: "), 1u) << home.log();
  const f::Audit a = auditNow(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  ASSERT_GE(a.leftOut.size(), 1u) << "the lost pop took users with entries";
  const std::set<std::string> recorded = f::recordedUsers(redisServer().address());
  for (const std::string& u : a.leftOut) EXPECT_EQ(recorded.count(u), 1u) << u;
  std::printf("[ measured ] %zu users left out by the lost pop, %zu records\n", a.leftOut.size(),
              recorded.size());

  std::this_thread::sleep_for(std::chrono::milliseconds(test::kTestPopDueMs + 500));
  Home again;
  const Result r2 = test::run(f::runCommand(again, args));
  EXPECT_EQ(r2.status, 0) << r2.out << r2.err;
  const std::string log = again.log();
  f::expectEachBroughtBack(log, a.leftOut);
  const f::Audit done = auditNow(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(done.leftOut, std::set<std::string>{});
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.popped.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(redis().list({"KEYS", "vardek:*"}), std::vector<std::string>{});
  EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
  EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
  EXPECT_EQ(done.stored, w.wellFormed() + f::total(done.duplicates));
}

// Redis takes one more client than the test's own: the workers' further
// dials are answered with "max number of clients reached", which fails the
// run at once.
TEST_F(PartialFaults, DialRefusedByMaxclients) {
  constexpr int kUsers = 30;
  f::Workload w;
  w.addMany("user", kUsers, 10, test::nowSeconds() - 60);
  w.seed(redisServer().address());
  const std::string info = redis().cmd({"INFO", "clients"});
  const size_t at = info.find("connected_clients:");
  ASSERT_NE(at, std::string::npos) << info;
  const int64_t connected = std::stoll(info.substr(at + std::string("connected_clients:").size()));
  ConfigBack back(redisServer().address(), "maxclients", "10000");
  ASSERT_EQ(redis().cmd({"CONFIG", "SET", "maxclients", std::to_string(connected + 1)}), "OK");

  Home home;
  Result r = test::run(f::runCommand(home, with(storeArgs(), {"-c", std::to_string(kWorkers)})));
  ASSERT_EQ(r.startError, "");
  expectRedisFailed(r, home, "");
  EXPECT_NE(r.err.find("max number of clients reached"), std::string::npos) << r.err;
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;

  test::RedisClient(redisServer().address()).cmd({"CONFIG", "SET", "maxclients", "10000"});
  f::Audit a = auditNow(w);
  expectNothingLost(a, w, stop, kWorkers, home.log());
}

// A command of the remover refused by the server: an ACL user without it, or
// a memory limit that refuses "sadd" (which may grow the data, where "lrem"
// and "expire" do not). The reply is read, the run fails with the command's
// name and the server's text. "sadd" is only sent for a user put back, here
// a long user that the run timeout cuts.
TEST_F(PartialFaults, RefusedCommandFailsTheRun) {
  struct Case {
    std::string name;
    std::vector<std::string> acl;  // the ACL user's rules; empty: the default user
    std::string maxmemory;         // set while the run runs; empty: none
    std::string errorStart;        // after "Redis error: "
  };
  const Case cases[] = {
      {"ACL without lrem", {"-lrem"}, "", "lrem: NOPERM "},
      {"ACL without expire", {"-expire"}, "", "expire: NOPERM "},
      {"ACL without sadd", {"-sadd"}, "", "sadd: NOPERM "},
      {"maxmemory refusing sadd", {}, "1", "sadd: OOM "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const bool cut = c.errorStart.starts_with("sadd");
    f::Workload w;
    const int64_t now = test::nowSeconds() - 60;
    // The long user alone where the cut is what matters: beside short users
    // it might not be popped before the timeout on a busy machine, and a short
    // user cut instead would leave it in llindex.
    if (cut) {
      w.addMany("long", 1, 20000, now);
    } else {
      w.addMany("user", 40, 5, now);
    }
    w.seed(redisServer().address());

    std::vector<std::string> args = with(storeArgs(), {"-c", "2"});
    if (cut) args = with(args, {"-T", "1s"});
    if (!c.acl.empty()) {
      std::vector<std::string> setUser = {"ACL", "SETUSER", "partial",     "reset", "on",
                                          ">pw", "allkeys", "allchannels", "+@all"};
      for (const std::string& rule : c.acl) setUser.push_back(rule);
      ASSERT_EQ(redis().cmd(setUser), "OK");
      args[1] = redisUrl("partial", redisServer().address());
    }
    std::unique_ptr<ConfigBack> back;
    if (!c.maxmemory.empty()) {
      back = std::make_unique<ConfigBack>(redisServer().address(), "maxmemory", "0");
      ASSERT_EQ(redis().cmd({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
      ASSERT_EQ(redis().cmd({"CONFIG", "SET", "maxmemory", c.maxmemory}), "OK");
    }

    Home home;
    Result r = test::run(f::runCommand(home, args));
    back.reset();
    ASSERT_EQ(r.startError, "");
    expectRedisFailed(r, home, c.errorStart, cut);
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);

    f::Audit a = auditNow(w);
    expectNothingLost(a, w, stop, 2, home.log());
    if (cut) {
      // The long user was cut: what it stored left its list, but it could
      // not be put back.
      EXPECT_EQ(a.leftOut.count("long0"), 1u);
      EXPECT_EQ(f::names(a.storedAndListed), std::vector<std::string>{});
    }
  }
}

// The server closes clients idle for a second, and one user takes longer
// than that to store: the connections idle meanwhile are replaced before
// their next command, and the run ends as if nothing happened.
TEST_F(PartialFaults, IdleLimitShorterThanOneUser) {
  f::Workload w;
  const int64_t now = test::nowSeconds() - 60;
  // Long enough to outlast the idle limit on a fast, quiet machine too
  // (4000 entries took under 2.5 s there).
  w.addMany("long", 1, 10000, now);
  w.addMany("user", 5, 3, now);
  w.seed(redisServer().address());
  ConfigBack back(redisServer().address(), "timeout", "0");
  ASSERT_EQ(redis().cmd({"CONFIG", "SET", "timeout", "1"}), "OK");

  Home home;
  Result r = test::run(f::runCommand(home, with(storeArgs(), {"-c", "2"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  // The long user outlasted the idle limit, or the case shows nothing.
  EXPECT_GT(std::stod(stop.time), 2.5);
  EXPECT_EQ(stop.errors, 0);
  EXPECT_EQ(stop.login, seededEntries(w));
  EXPECT_EQ(stop.rem, seededEntries(w));

  f::Audit a = auditNow(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, w.wellFormed());
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_EQ(a.finished.size(), w.users().size());
  EXPECT_EQ(a.popped.size(), w.users().size());
}

// A unique index refuses the documents that an earlier run already stored
// (their "lrem" replies were lost, so the entries came back): each such
// insert counts as stored and as a duplicate, and its entry leaves the list.
TEST_F(PartialFaults, DuplicateKeyCountsAsStored) {
  const int64_t now = test::nowSeconds() - 60;
  f::Workload first;
  first.addMany("user", 20, 5, now);
  first.seed(redisServer().address());
  Home home1;
  ASSERT_EQ(test::run(f::runCommand(home1, storeArgs())).status, 0);

  const std::string collection = "lastlogin_" + test::monthKey(now);
  {
    mongoc_client_t* client = mongoc_client_new(mongoServer().uri().c_str());
    ASSERT_NE(client, nullptr);
    bson_t* cmd =
        BCON_NEW("createIndexes", BCON_UTF8(collection.c_str()), "indexes", "[", "{", "key", "{",
                 "user", BCON_INT32(1), "ip", BCON_INT32(1), "date", BCON_INT32(1), "}", "name",
                 BCON_UTF8("once"), "unique", BCON_BOOL(true), "}", "]");
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(client, db().c_str(), cmd, nullptr, nullptr, &error);
    bson_destroy(cmd);
    mongoc_client_destroy(client);
    ASSERT_TRUE(ok) << error.message;
  }
  // The same entries again, and new ones of new users.
  f::Workload again = first;
  again.addMany("new", 5, 5, now);
  redis().cmd({"FLUSHALL"});
  again.seed(redisServer().address());

  Home home2;
  Result r = test::run(f::runCommand(home2, with(storeArgs(), {"-c", "2"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0);
  EXPECT_EQ(stop.duplicate, first.wellFormed());
  EXPECT_EQ(stop.rem, seededEntries(again));
  EXPECT_EQ(test::countOf(home2.log(), "Insert error"), 0u);

  f::Audit a = auditNow(again);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, again.wellFormed());
  EXPECT_EQ(f::total(a.duplicates), 0);
}

// A stop cuts a user between entries: with 30,000 entries and -T 1s the run
// ends within a few seconds, the entries stored so far left the list, the
// rest are still listed, and the user is back in llindex.
TEST_F(PartialFaults, StopCutsALongUser) {
  f::Workload w;
  w.addMany("long", 1, 30000, test::nowSeconds() - 60);
  w.seed(redisServer().address());

  Home home;
  Result r = test::run(f::runCommand(home, with(storeArgs(), {"-T", "1s"})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_GE(std::stod(stop.time), 1.0);
  EXPECT_LT(std::stod(stop.time), 4.0);
  EXPECT_EQ(stop.user, 1);
  EXPECT_EQ(stop.errors, 0);

  f::Audit a = auditNow(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::names(a.storedAndListed), std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_GT(a.stored, 0);
  EXPECT_GT(a.listed, 0);
  EXPECT_EQ(a.stored + a.listed, w.wellFormed());
  EXPECT_EQ(a.stored, stop.login);
  EXPECT_EQ(stop.rem, stop.login);
  EXPECT_EQ(a.popped.count("long0"), 0u);
  EXPECT_EQ(a.finished.count("long0"), 1u);
}

// FerretDB on PostgreSQL with PLAIN authentication restarts while the run
// sits idle (Redis paused): the connections the driver re-opens on its own
// never authenticated, and the inserts refused on them, or lost with the old
// server, are tried once more on a new authenticated client.
TEST_F(PartialFaults, FerretDbRestartedUnderPlain) {
  test::MongoServer server(test::MongoSetup{test::MongoBackend::PostgreSQL, true, {}});
  test::MongoClient audit(server.auditUri());
  constexpr int kUsers = 60;
  f::Workload w;
  w.addMany("user", kUsers, 10, test::nowSeconds() - 60);
  w.seed(redisServer().address());

  std::vector<std::string> args = with(storeArgs(), {"-c", "2"});
  args[3] = "mongodb://" + std::string(test::PostgresServer::kOwner) + ":" +
            test::percentEscape(server.postgres()->password(), "") +
            "@127.0.0.1:" + std::to_string(server.port()) + "/?authMechanism=PLAIN";
  Home home;
  test::Background run(f::runCommand(home, args));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(test::waitFor([&] { return f::scard(redis()) <= kUsers - 10; }));
  const auto paused = std::chrono::steady_clock::now();
  const auto pause = std::chrono::seconds(12);
  ASSERT_EQ(test::RedisClient(redisServer().address())
                .cmd({"CLIENT", "PAUSE", std::to_string(pause.count() * 1000)}),
            "OK");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server.stop();
  server.start();
  ASSERT_LT(std::chrono::steady_clock::now() - paused, pause) << "FerretDB took too long";
  Result r = run.wait();
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.errors, 0) << home.log();
  EXPECT_EQ(stop.user, kUsers);

  f::Audit a = f::audit(w, f::capture(w, redisServer().address(), audit, {db()}));
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.stored, w.wellFormed());
}

}  // namespace
}  // namespace vardek
