// Redis connections that the server drops while they sit idle in the pool,
// between two users: the connections that the producers or the removers
// have just given back killed (CLIENT KILL), a Redis restart, and the
// server's own idle limit of one second. The pool finds each one closed
// when it would hand it out again and replaces it, so every run is clean:
// status 0, every entry stored once and gone from its list, every user done.
//
// A killed connection is taken up again well within the pool's PING limit,
// so only the test without a round trip stands between it and a failed
// command (which would fail the run). With the server's idle limit, a pause
// of more than a second lets both the server and the pool's own idle
// closing drop the connections. The PINGs counted at the server show the
// path taken: the pool PINGs a connection only after a rest, which in these
// runs is only across the pauses, never on the hundreds of reuses between.
//
// A pause between two users: MongoDB's traffic is held at a proxy, so every
// consumer waits on its insert, every producer waits to hand its next user
// on and every remover waits for its next user; none holds a Redis
// connection. The drop happens then, and the traffic goes on.
#include <chrono>
#include <sstream>
#include <thread>

#include "support/delay_proxy.h"
#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
namespace f = test::faults;
using namespace std::chrono_literals;

constexpr int kWorkers = 2;
constexpr int kUsers = 300;
constexpr int kEntries = 10;
// The users left in llindex when each pause starts.
constexpr int kPauseAt[] = {250, 175, 100};
// Long enough for every worker to give its connection back once MongoDB is
// held, short enough that a connection given back before the pause is
// reused within the pool's PING limit.
constexpr auto kSettle = 40ms;

int64_t pings(const std::string& address) {
  const std::string info = test::RedisClient(address).cmd({"INFO", "commandstats"});
  const size_t at = info.find("cmdstat_ping:calls=");
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + 19));
}

// Kills the clients whose last command was cmd; returns how many.
int killAfter(const std::string& address, const std::string& cmd) {
  test::RedisClient c(address);
  std::istringstream lines(c.cmd({"CLIENT", "LIST"}));
  int killed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" cmd=" + cmd + " ") == std::string::npos) continue;
    const std::string id = line.substr(3, line.find(' ') - 3);
    killed += c.cmd({"CLIENT", "KILL", "ID", id}) == "1" ? 1 : 0;
  }
  return killed;
}

// Kills the clients whose last command was cmd once there are any, waiting
// up to a second for a loaded machine's workers to give theirs back (well
// within MongoDB's socket limit, which the held inserts must not reach);
// returns how many. A pause may find none: the pool hands the connection a
// producer gave back to the next remover that borrows, whose last command
// is then its own.
int killOnceThere(const std::string& address, const std::string& cmd) {
  int killed = 0;
  test::waitFor([&] { return (killed = killAfter(address, cmd)) > 0; }, 1s);
  return killed;
}

enum class Drop { AfterProducers, AfterRemovers, Restart, IdleLimit };

struct Case {
  const char* name;
  Drop drop;
};

using ReusedConnection = f::FaultTest;

TEST_F(ReusedConnection, DroppedWhileIdleIsReplacedAndTheRunIsClean) {
  const Case cases[] = {
      {"killed after the producers' lrange", Drop::AfterProducers},
      {"killed after the removers' expire", Drop::AfterRemovers},
      {"Redis restarted", Drop::Restart},
      // Last: the limit also drops the test's own idle clients.
      {"server idle limit of 1 s", Drop::IdleLimit},
  };
  const std::string redisAddress = redisServer().address();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisClient(redisAddress).cmd({"FLUSHALL"});
    mongo().drop(db());
    mongo().drop("lastlogin");
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisAddress);
    test::RedisClient(redisAddress).cmd({"CONFIG", "RESETSTAT"});
    if (c.drop == Drop::IdleLimit)
      test::RedisClient(redisAddress).cmd({"CONFIG", "SET", "timeout", "1"});

    test::DelayProxy mongoProxy(mongoServer().port(), 0us);
    Home home;
    const std::vector<std::string> args = {"-r", redisAddress,
                                           "-m", "mongodb://" + mongoProxy.address(),
                                           "-d", db(),
                                           "-H", "testhost",
                                           "-c", std::to_string(kWorkers),
                                           "-b", "10"};
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    int killed = 0;
    for (int left : kPauseAt) {
      {
        test::RedisClient watch(redisAddress);
        ASSERT_TRUE(test::waitFor([&] { return f::scard(watch) <= left; }));
      }
      mongoProxy.hold();
      std::this_thread::sleep_for(kSettle);
      switch (c.drop) {
        case Drop::AfterProducers:
          killed += killOnceThere(redisAddress, "lrange");
          break;
        case Drop::AfterRemovers:
          killed += killOnceThere(redisAddress, "expire");
          break;
        case Drop::Restart:
          f::stopRedisKeepingData(redisServer());
          redisServer().start();
          break;
        case Drop::IdleLimit:
          std::this_thread::sleep_for(1300ms);
          break;
      }
      mongoProxy.resume();
    }
    Result r = run.wait();
    if (c.drop == Drop::IdleLimit)
      test::RedisClient(redisAddress).cmd({"CONFIG", "SET", "timeout", "0"});

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (c.drop == Drop::AfterProducers || c.drop == Drop::AfterRemovers) {
      EXPECT_GE(killed, 1) << "no pause found a connection to kill";
    }
    // Since the last restart for that case: each pause may leave every idle
    // connection rested once, and a loaded machine may delay a few more
    // reuses past the PING limit; a PING per reuse would be two per user.
    EXPECT_LE(pings(redisAddress), kUsers / 4);
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.rem, kUsers * kEntries);

    f::Audit a = auditNow(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_EQ(a.leftOut, std::set<std::string>{});
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(a.stored, w.wellFormed());
    EXPECT_EQ(a.finished.size(), static_cast<size_t>(kUsers));
  }
}

}  // namespace
}  // namespace vardek
