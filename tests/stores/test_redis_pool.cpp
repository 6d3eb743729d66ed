// The Redis pool and its connections against a real redis-server: the pool's
// settings as the server sees them (PINGs counted in INFO commandstats,
// connections by CLIENT ID and CLIENT LIST), failure recording, queue and
// flush ordering, and the two reply conversions.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stores/redis.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

// The run driver ignores SIGPIPE for the whole process; so does this program.
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;
using test::RedisClient;
using test::RedisServer;

// A field of INFO, e.g. "total_connections_received" or, in the
// commandstats section, the calls of "cmdstat_ping".
int64_t infoNumber(RedisClient& c, const std::string& section, const std::string& field) {
  std::string info = c.cmd({"INFO", section});
  auto at = info.find(field + ":");
  // Redis lists a command in commandstats once it has been called, so after a RESETSTAT a missing
  // line means zero calls.
  if (at == std::string::npos) return 0;
  at += field.size() + 1;
  // A commandstats line reads like cmdstat_ping:calls=3,usec=12, so the value starts six
  // characters later than in a plain field. stoll then stops at the comma or the line end.
  if (info.compare(at, 6, "calls=") == 0) at += 6;
  return std::stoll(info.substr(at));
}

int64_t pings(RedisClient& c) {
  return infoNumber(c, "commandstats", "cmdstat_ping");
}
// The server counts the connections of all its clients, the test's own included, so tests compare
// two readings instead of relying on the total.
int64_t dials(RedisClient& c) {
  return infoNumber(c, "stats", "total_connections_received");
}

// The ids of the clients connected to the server now.
std::set<int64_t> clientIds(RedisClient& c) {
  std::set<int64_t> ids;
  std::string list = c.cmd({"CLIENT", "LIST"});
  for (size_t at = list.find("id="); at != std::string::npos; at = list.find("id=", at + 3)) {
    // An id counts at the start of a line alone; the same three characters further along, in a
    // client's name for instance, are passed over.
    if (at == 0 || list[at - 1] == '\n') ids.insert(std::stoll(list.substr(at + 3)));
  }
  return ids;
}

// The server does not give an id twice while it runs, so equal ids mean the same connection and
// different ones a new dial. The result is -1, which no client has, when there is no reply.
int64_t clientId(RedisConn& conn) {
  RedisResult r = conn.command({"CLIENT", "ID"});
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  return r.reply.get() != nullptr ? r.reply.get()->integer : -1;
}

// The iterator has a descriptor of its own open while it counts, so the result is one too high
// each time. Compare two results; a single one means little.
size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptors of this process's TCP sockets connected to 127.0.0.1:port.
std::set<int> socketsTo(int port) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files, pipes and unconnected sockets, which leaves them out, the
    // iterator's own descriptor among them. The port arrives in network byte order, hence ntohs.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      fds.insert(fd);
    }
  }
  return fds;
}

// Puts value and error into one string, so that a failed comparison prints the error message
// instead of an empty text.
std::string text(const RedisResult& r) {
  std::string out;
  Error e = replyText(r, &out);
  return !e.ok() ? "error: " + e.message() : out;
}

// Unlike a suite-wide server, this one belongs to the fixture, so each test starts with an empty
// database and may stop the server or kill its clients. The counters are reset once client_
// exists.
class RedisPoolTest : public ::testing::Test {
 protected:
  RedisPoolTest() : client_(server_.address()) { client_.cmd({"CONFIG", "RESETSTAT"}); }

  // Declared first because client_ and pool_ are built from its address, and members are
  // constructed in the order of declaration.
  RedisServer server_;
  RedisClient client_;
  RedisPool pool_{server_.address()};
};

TEST_F(RedisPoolTest, FirstBorrowDialsWithoutPing) {
  // Read after pool_ was constructed, so a pool that dialled early, before the borrow, would make
  // the difference 0 instead of 1.
  int64_t dialsBefore = dials(client_);
  auto conn = pool_.borrow();
  ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
  EXPECT_EQ(text(conn->command({"SET", "k", "v"})), "OK");
  EXPECT_EQ(pool_.openCount(), 1);
  EXPECT_EQ(pings(client_), 0);
  EXPECT_EQ(dials(client_), dialsBefore + 1);
}

// The deadline itself is shown against a silent peer (test_redis_deadline);
// keepalive has no effect a test could wait for, so its option is read back.
TEST_F(RedisPoolTest, EveryConnectionHasKeepalive) {
  // client_ lives in this process and is connected to the same port. Its socket is in this set, so
  // what appears after the borrow is the pool's.
  const std::set<int> before = socketsTo(server_.port());
  auto conn = pool_.borrow();
  ASSERT_EQ(text(conn->command({"PING"})), "PONG");
  std::set<int> added;
  for (int fd : socketsTo(server_.port())) {
    if (before.count(fd) == 0) added.insert(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  const int fd = *added.begin();
  int keepalive = 0;
  socklen_t len = sizeof keepalive;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
  EXPECT_EQ(keepalive, 1);
}

// Two idle connections, the front one (released last) spoiled or not, then
// a borrow at once or after the front one rested past kPingAfterMs: the
// test without a round trip closes a connection that the server closed or
// that holds bytes nobody asked for, and only a rested one is PINGed.
TEST_F(RedisPoolTest, ReuseIsTestedWithoutARoundTripAndPingedOnlyAfterARest) {
  enum class Spoil { None, Killed, Monitoring };
  // The 50 ms on top put the connection clearly past the threshold rather than on it.
  const auto rest = std::chrono::milliseconds(RedisPoolSettings::kPingAfterMs + 50);
  struct Case {
    const char* name;
    Spoil spoil;
    std::chrono::milliseconds idle;
    bool front;  // the borrow gets the front connection, else the one behind
    int64_t pings;
  };
  const Case cases[] = {
      {"reused at once", Spoil::None, 0ms, true, 0},
      {"reused after a rest", Spoil::None, rest, true, 1},
      {"killed, reused at once", Spoil::Killed, 0ms, false, 0},
      {"killed, reused after a rest", Spoil::Killed, rest, false, 1},
      // A connection left in MONITOR gets every other client's commands.
      {"monitoring, reused at once", Spoil::Monitoring, 0ms, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisPool pool(server_.address());
    auto front = pool.borrow();
    // Borrowed while front is still out, so the pool has to dial a second connection.
    auto behind = pool.borrow();
    // The ids are asked for before MONITOR, after which the connection's input is mixed with the
    // commands of other clients.
    const int64_t frontId = clientId(*front);
    const int64_t behindId = clientId(*behind);
    if (c.spoil == Spoil::Monitoring) {
      ASSERT_EQ(text(front->command({"MONITOR"})), "OK");
    }
    // The pool hands out the connection released last, so this order puts front ahead of behind.
    behind->release();
    front->release();
    // Counting starts here, so what is measured is the borrow below. For the killed and rested
    // pair that gives 1: front is closed without a PING, and behind, rested just as long, gets
    // one.
    client_.cmd({"CONFIG", "RESETSTAT"});
    if (c.spoil == Spoil::Killed) {
      EXPECT_EQ(client_.cmd({"CLIENT", "KILL", "ID", std::to_string(frontId)}), "1");
    }
    // Fed to a connection in MONITOR.
    client_.cmd({"SET", "k", "v"});
    // The close or the fed command reaches the client's socket.
    std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(c.idle);

    auto again = pool.borrow();
    ASSERT_TRUE(again->failure().ok()) << again->failure().message();
    EXPECT_EQ(pings(client_), c.pings);
    EXPECT_EQ(clientId(*again), c.front ? frontId : behindId);
    EXPECT_EQ(text(again->command({"GET", "k"})), "v");
    // Unspoiled, one connection is in use and the other idle, which makes 2. A spoiled front was
    // closed during the borrow, which leaves 1.
    EXPECT_EQ(pool.openCount(), c.spoil == Spoil::None ? 2 : 1);
  }
}

TEST_F(RedisPoolTest, IdleForTheTimeoutIsClosedAndANewOneDialled) {
  auto first = pool_.borrow();
  int64_t id = clientId(*first);
  first->release();
  // Sleeps 100 ms longer than the timeout. The borrow then closes the old connection without a
  // PING, and dials, so openCount is 1 and not 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(RedisPoolSettings::kIdleTimeoutMs + 100));

  auto fresh = pool_.borrow();
  EXPECT_NE(clientId(*fresh), id);
  EXPECT_EQ(pings(client_), 0);
  EXPECT_EQ(pool_.openCount(), 1);
  EXPECT_EQ(clientIds(client_).count(id), 0u) << "the timed-out connection is still open";
}

TEST_F(RedisPoolTest, BorrowWaitsWhileTheOpenLimitIsReached) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Raises the soft limit towards 4096 without going over the hard limit or lowering what is
  // already set: soft 1024 with hard 524288 becomes 4096, while soft 8192 stays. Each connection
  // held below takes a descriptor of this process.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 1100u) << "too few file descriptors for the open-limit test";

  std::vector<std::unique_ptr<RedisConn>> held;
  for (int i = 0; i < RedisPoolSettings::kMaxOpen; ++i) {
    held.push_back(pool_.borrow());
    ASSERT_TRUE(held.back()->failure().ok()) << i << ": " << held.back()->failure().message();
  }
  EXPECT_EQ(pool_.openCount(), RedisPoolSettings::kMaxOpen);

  std::atomic<bool> got{false};
  std::unique_ptr<RedisConn> waiter;
  // The borrow blocks, so it needs a thread of its own. waiter is stored before got is set, and
  // the main thread reads waiter after the join.
  std::thread t([&] {
    waiter = pool_.borrow();
    got = true;
  });
  // Gives a borrow that does not wait the time to finish and set got.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got.load()) << "borrow did not wait with 1000 connections open";

  held.back()->release();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!got.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(got.load()) << "the waiting borrow was not woken by a release";
  t.join();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(waiter->failure().ok());
  EXPECT_EQ(text(waiter->command({"PING"})), "PONG");
  // The count has not moved: the waiter took the place of the released connection and did not add
  // one.
  EXPECT_EQ(pool_.openCount(), RedisPoolSettings::kMaxOpen);
}

TEST_F(RedisPoolTest, ReleaseBeyondTheIdleLimitClosesTheOldest) {
  // Two more than may rest idle, all borrowed before the first release so that each is a separate
  // connection. Released in order, the first two have rested longest when the limit is passed.
  const int n = RedisPoolSettings::kMaxIdle + 2;
  std::vector<std::unique_ptr<RedisConn>> held;
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i) {
    held.push_back(pool_.borrow());
    ids.push_back(clientId(*held.back()));
  }
  for (auto& c : held) c->release();
  EXPECT_EQ(pool_.openCount(), RedisPoolSettings::kMaxIdle);

  // Asks the server as well, since openCount is the pool's own figure and would not show a socket
  // left open.
  std::set<int64_t> open = clientIds(client_);
  EXPECT_EQ(open.count(ids[0]), 0u);
  EXPECT_EQ(open.count(ids[1]), 0u);
  for (int i = 2; i < n; ++i) EXPECT_EQ(open.count(ids[i]), 1u) << "released #" << i;
}

// Starts with one idle and one borrowed connection, so the count goes 2, 1 after the close, and 0
// after the release.
TEST_F(RedisPoolTest, ClosedPoolGivesFailedConnectionsThatSendNothing) {
  auto idle = pool_.borrow();
  auto borrowed = pool_.borrow();
  idle->release();
  ASSERT_EQ(pool_.openCount(), 2);

  pool_.close();
  EXPECT_EQ(pool_.openCount(), 1) << "close keeps only the borrowed connection open";
  // A connection borrowed before the close still works, and closes on release.
  EXPECT_EQ(text(borrowed->command({"PING"})), "PONG");
  borrowed->release();
  EXPECT_EQ(pool_.openCount(), 0);

  int64_t dialsBefore = dials(client_);
  int64_t pingsBefore = pings(client_);
  // A borrow from a closed pool still returns an object. The failure is carried inside it, and
  // command, queue and flush hand back that same error.
  auto late = pool_.borrow();
  ASSERT_FALSE(late->failure().ok());
  EXPECT_EQ(late->failure().code(), kRedisClosed);
  RedisResult r = late->command({"PING"});
  EXPECT_EQ(r.err.message(), late->failure().message());
  EXPECT_EQ(late->queue({"PING"}).message(), late->failure().message());
  EXPECT_EQ(late->flush().message(), late->failure().message());
  EXPECT_EQ(pool_.openCount(), 0);
  // Both counters are unchanged, which shows that neither the borrow nor the three calls after it
  // reached the server.
  EXPECT_EQ(dials(client_), dialsBefore);
  EXPECT_EQ(pings(client_), pingsBefore);
}

TEST(RedisDial, FailureGivesAFailedConnectionThatDoesNotCount) {
  struct Case {
    std::string address;
    std::string want;  // part of the error text
  };
  // The port rule of the dial: one to five digits (leading zeros allowed)
  // up to 65535, zero included; anything else is an unknown port, and an
  // address without a colon misses its port.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(test::freePort()), "Connection refused"},
      {"127.0.0.1:0", "Connection refused"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:port", "dial tcp 127.0.0.1:port: unknown port"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: unknown port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: unknown port"},
      {"127.0.0.1:000001", "dial tcp 127.0.0.1:000001: unknown port"},
      {"127.0.0.1:+1", "dial tcp 127.0.0.1:+1: unknown port"},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: unknown port"},
      {"127.0.0.1:1 ", "dial tcp 127.0.0.1:1 : unknown port"},
      {"redis://:secret@h:99999", "dial tcp h:99999: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Constructing the pool reports nothing, even for an address that cannot be used; the failure
    // comes with the borrow.
    RedisPool pool(c.address);
    auto conn = pool.borrow();
    ASSERT_FALSE(conn->failure().ok());
    EXPECT_EQ(conn->failure().code(), kRedisConn);
    EXPECT_NE(conn->failure().message().find(c.want), std::string::npos)
        << conn->failure().message();
    // No reply exists on a failed connection, so callers have to look at err before they touch the
    // reply. replyText does so and passes the error on.
    RedisResult r = conn->command({"spop", "llindex"});
    EXPECT_EQ(r.err.message(), conn->failure().message());
    EXPECT_EQ(r.reply.get(), nullptr);
    std::string out;
    EXPECT_EQ(replyText(r, &out).message(), conn->failure().message());
    EXPECT_EQ(conn->queue({"sadd", "llindex", "u"}).message(), conn->failure().message());
    EXPECT_EQ(conn->flush().message(), conn->failure().message());
    EXPECT_EQ(pool.openCount(), 0);
    // A failed connection was never counted as open, so its release must not take one off: the
    // count stays 0 and does not become -1.
    conn->release();
    EXPECT_EQ(pool.openCount(), 0);
  }
}

// The host of host:port as the dial takes it: brackets go, an empty host is
// localhost.
TEST_F(RedisPoolTest, OtherSpellingsOfTheServersAddressReachIt) {
  const std::string port = std::to_string(server_.port());
  for (const std::string& address : {"[127.0.0.1]:" + port, ":" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    RedisPool pool(address);
    auto conn = pool.borrow();
    ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
    EXPECT_EQ(text(conn->command({"PING"})), "PONG");
  }
}

TEST_F(RedisPoolTest, ReadFailureIsRecordedAndTheSocketClosed) {
  auto conn = pool_.borrow();
  int64_t id = clientId(*conn);
  // Taken while the connection is open, so its socket is included and a close shows as exactly one
  // fewer.
  size_t fdsBefore = openFds();
  EXPECT_EQ(client_.cmd({"CLIENT", "KILL", "ID", std::to_string(id)}), "1");

  RedisResult r = conn->command({"PING"});
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.code(), kRedisConn);
  EXPECT_EQ(conn->failure().message(), r.err.message());
  EXPECT_EQ(openFds(), fdsBefore - 1) << "the failed connection's socket is still open";

  // The server is still up and would accept a dial, so an unchanged count means the connection did
  // not try to reconnect.
  int64_t dialsBefore = dials(client_);
  EXPECT_EQ(conn->command({"PING"}).err.message(), r.err.message());
  EXPECT_EQ(conn->queue({"PING"}).message(), r.err.message());
  EXPECT_EQ(conn->flush().message(), r.err.message());
  EXPECT_EQ(dials(client_), dialsBefore) << "a failed connection was reconnected";

  // Its socket is closed, so it no longer counts as open, although it stays
  // borrowed (a remover never releases); releasing it changes nothing more.
  EXPECT_EQ(pool_.openCount(), 0);
  conn->release();
  EXPECT_EQ(pool_.openCount(), 0);
}

TEST_F(RedisPoolTest, WriteFailureIsRecorded) {
  auto conn = pool_.borrow();
  int64_t id = clientId(*conn);
  EXPECT_EQ(client_.cmd({"CLIENT", "KILL", "ID", std::to_string(id)}), "1");

  // The first writes after the server closed its side may still be taken by
  // the kernel; a later one fails with EPIPE or a reset.
  Error failed;
  // At most 50 rounds of 10 ms, about half a second, ending at the first failure.
  for (int i = 0; i < 50 && failed.ok(); ++i) {
    failed = conn->queue({"lrem", "user", "1", std::string(1000, 'x')});
    // Flushes after a successful queue alone, so failed keeps the first error, the one the
    // connection is expected to have recorded.
    if (failed.ok()) failed = conn->flush();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(failed.ok()) << "writing to a closed connection never failed";
  EXPECT_EQ(failed.code(), kRedisConn);
  EXPECT_EQ(conn->failure().message(), failed.message());
  EXPECT_EQ(conn->queue({"PING"}).message(), failed.message());
  EXPECT_EQ(conn->command({"PING"}).err.message(), failed.message());
}

TEST_F(RedisPoolTest, ServerStoppedFailsTheConnection) {
  auto conn = pool_.borrow();
  ASSERT_EQ(text(conn->command({"PING"})), "PONG");
  server_.stop();
  Error e = conn->command({"spop", "llindex"}).err;
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.code(), kRedisConn);
  // With a server running again a reconnect could succeed, so getting the old error back shows
  // that the failure is kept for good.
  server_.start();
  EXPECT_EQ(conn->command({"PING"}).err.message(), e.message())
      << "a failed connection was reconnected";
}

TEST_F(RedisPoolTest, ServerErrorReplyLeavesTheConnectionUsable) {
  auto conn = pool_.borrow();
  ASSERT_EQ(text(conn->command({"SET", "plain", "v"})), "OK");
  // The key holds a string, so a list command on it makes the server answer with an error while
  // the connection itself stays intact.
  RedisResult r = conn->command({"lrange", "plain", "1", "100"});
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.code(), kRedisServer);
  // rfind from position 0 can match at the start alone, so this tests the beginning of the
  // message.
  EXPECT_EQ(r.err.message().rfind("WRONGTYPE", 0), 0u) << r.err.message();
  std::vector<std::string> list;
  EXPECT_EQ(replyList(r, &list).message(), r.err.message());
  EXPECT_TRUE(conn->failure().ok());
  EXPECT_EQ(text(conn->command({"PING"})), "PONG");
}

TEST_F(RedisPoolTest, QueuedCommandsReachTheServerOnFlushInOrder) {
  auto conn = pool_.borrow();
  for (const char* e : {"a", "b", "c"}) ASSERT_TRUE(conn->queue({"rpush", "list", e}).ok());
  ASSERT_TRUE(conn->queue({"expire", "list", "3600"}).ok());
  // client_ uses another connection and sees the server's state, so a missing key means the four
  // commands have not been sent.
  EXPECT_EQ(client_.cmd({"EXISTS", "list"}), "0") << "queue wrote before the flush";
  ASSERT_TRUE(conn->flush().ok());
  // The four replies are still unread; the next command gets its own.
  std::vector<std::string> list;
  // Three replies of rpush and one of expire come first in the stream. If they were not read and
  // dropped, lrange would be handed the integer 1 of the first rpush.
  ASSERT_TRUE(replyList(conn->command({"lrange", "list", "0", "-1"}), &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  int64_t ttl = client_.ttl("list");
  // Allows the run ten seconds between the expire and this reading.
  EXPECT_GT(ttl, 3590);
  EXPECT_LE(ttl, 3600);

  ASSERT_TRUE(conn->queue({"lrem", "list", "1", "b"}).ok());
  ASSERT_TRUE(conn->flush().ok());
  // The other way to clear what is unread: dropped on request, without a following command to do
  // it.
  EXPECT_TRUE(conn->discardReplies().ok());
  EXPECT_EQ(text(conn->command({"PING"})), "PONG");
  EXPECT_EQ(client_.lrangeAll("list"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(RedisPoolTest, ReleaseDropsPendingReplies) {
  auto conn = pool_.borrow();
  ASSERT_TRUE(conn->queue({"SET", "k", "v"}).ok());
  ASSERT_TRUE(conn->queue({"INCR", "n"}).ok());
  ASSERT_TRUE(conn->flush().ok());
  ASSERT_TRUE(conn->queue({"INCR", "n"}).ok());  // queued, never flushed
  conn->release();
  // One INCR was flushed and one merely queued, so "2" shows that release sends what is still
  // queued before the connection goes back to the pool.
  EXPECT_EQ(client_.cmd({"GET", "n"}), "2");

  auto again = pool_.borrow();  // the same connection
  // With the old replies left in the stream, this GET would receive the "OK" that answered the
  // SET.
  EXPECT_EQ(text(again->command({"GET", "k"})), "v");
}

TEST_F(RedisPoolTest, RepliesAsTextAndAsListOfTexts) {
  client_.cmd({"RPUSH", "user", "head", "imap:1:a", "pop3:2:b"});
  // The length is passed because the text contains a zero byte; without it the string would end
  // after "a".
  client_.cmd({"SET", "bin", std::string("a\0b\xff", 4)});
  client_.cmd({"SET", "s", "x"});
  auto conn = pool_.borrow();

  struct TextCase {
    std::vector<std::string> cmd;
    std::string want;  // text, or "error: " and the start of the message
    int code;          // 0 for success
  };
  // A missing key gives nil, INCR an integer and lrange an array. None of them counts as text, but
  // nil has a code of its own, so callers can tell an empty queue from a wrong type.
  const TextCase texts[] = {
      {{"spop", "llindex"}, "error: redis: nil returned", kRedisNil},
      {{"SET", "k", "v"}, "OK", 0},
      {{"GET", "bin"}, std::string("a\0b\xff", 4), 0},
      {{"INCR", "counter"}, "error: redis: unexpected reply type", kRedisType},
      {{"lrange", "user", "0", "-1"}, "error: redis: unexpected reply type", kRedisType},
      {{"lpush", "s", "x"}, "error: WRONGTYPE", kRedisServer},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.cmd[0] + " " + c.cmd[1]);
    std::string out;
    Error e = replyText(conn->command(c.cmd), &out);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(isNilError(e), c.code == kRedisNil);
    std::string got = !e.ok() ? "error: " + e.message() : out;
    // Compares as many bytes as want has, so an expected error may give just the start of the
    // server's message.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }

  struct ListCase {
    std::vector<std::string> cmd;
    std::vector<std::string> want;
    int code;
  };
  // A nil inside an array becomes an empty text, as for the missing key of MGET, while a nil in
  // place of the array is an error. An integer among the elements makes the whole list a type
  // error.
  const ListCase lists[] = {
      {{"lrange", "user", "1", "10"}, {"imap:1:a", "pop3:2:b"}, 0},
      {{"lrange", "missing", "1", "10"}, {}, 0},
      {{"MGET", "s", "missing", "bin"}, {"x", "", std::string("a\0b\xff", 4)}, 0},
      {{"spop", "llindex"}, {"unchanged"}, kRedisNil},
      {{"GET", "s"}, {"unchanged"}, kRedisType},
      {{"EVAL", "return {'a', 1}", "0"}, {"unchanged"}, kRedisType},
      {{"lrange", "s", "1", "10"}, {"unchanged"}, kRedisServer},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.cmd[0] + " " + c.cmd[1]);
    // Filled beforehand to show two things: a failure leaves the caller's list alone, and a
    // success replaces it, also when the result is empty.
    std::vector<std::string> out{"unchanged"};
    Error e = replyList(conn->command(c.cmd), &out);
    EXPECT_EQ(e.code(), c.code) << e.message();
    EXPECT_EQ(isNilError(e), c.code == kRedisNil);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_TRUE(conn->failure().ok());
}

TEST_F(RedisPoolTest, ManyThreadsShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 32; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto conn = pool_.borrow();
        // The factor 1000 is larger than the 100 rounds, so no two threads add the same member:
        // thread 2 adds 2000 to 2099. With 32 threads that makes 3200, and a lost or mixed-up
        // command would show in SCARD.
        if (!conn->command({"SADD", "set", std::to_string(t * 1000 + i)}).err.ok()) ++failures;
        conn->release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client_.cmd({"SCARD", "set"}), "3200");
  // A thread holds one connection at a time, so the pool never needs more than 32.
  EXPECT_LE(pool_.openCount(), 32);
}

}  // namespace
}  // namespace vardek

namespace vardek {
namespace {

// ---- addresses with credentials and a database -----------------------------

// The address rules themselves are tested in test_redis_address.cpp.
TEST(RedisAddressForms, RefusedAddressFailsTheDialSendingNothing) {
  for (const char* address :
       {"redis://secret@h:1", "redis://:secret@h:1/x", "rediss://:secret@h:1?tlsInsecure=true"}) {
    SCOPED_TRACE(address);
    RedisAddress a;
    // The parser's own message is taken as the expected one: the borrow has to report the same
    // error, under the code of a connection failure.
    Error e = parseRedisAddress(address, &a);
    ASSERT_FALSE(e.ok());
    RedisPool pool(address);
    auto conn = pool.borrow();
    EXPECT_EQ(conn->failure().message(), e.message());
    EXPECT_EQ(conn->failure().code(), kRedisConn);
    EXPECT_EQ(pool.openCount(), 0);
  }
}

// A server with a password for the default user, and an ACL user "worker"
// with its own password.
class RedisAuthTest : public ::testing::Test {
 protected:
  // Contains a colon, an at sign and a slash, which also separate the parts of an address. The
  // worker's password has a percent sign and a plus, the characters where unescaping could go
  // wrong.
  static constexpr const char* kPassword = "default:P@ss/w0rd";
  static constexpr const char* kWorkerPassword = "worker-pass%word+1";

  RedisAuthTest()
      : server_({"--requirepass", kPassword, "--user", "worker", "on",
                 std::string(">") + kWorkerPassword, "~*", "&*", "+@all"}),
        client_(server_.address(), kPassword) {
    client_.cmd({"CONFIG", "RESETSTAT"});
  }

  // Inserts userinfo as it is, so callers escape it themselves, and db brings its own slash:
  // url("u:p", "/5") ends in u:p@host:port/5.
  std::string url(const std::string& userinfo, const std::string& db = "") const {
    return "redis://" + userinfo + "@" + server_.address() + db;
  }

  RedisServer server_;
  RedisClient client_;
};

TEST_F(RedisAuthTest, EveryNewConnectionAuthenticatesBeforeItsFirstCommand) {
  struct Case {
    std::string address, whoami;
  };
  // The first two name the same password, once with escapes and once plain, and both have to log
  // in. An empty user name in front of the colon means the default user.
  const Case cases[] = {
      {url(":default%3AP%40ss%2Fw0rd"), "default"},
      {url(":default:P@ss/w0rd"), "default"},
      {url("worker:worker-pass%25word%2B1"), "worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // client_ authenticates too, so the count is compared with this reading and not with zero.
    const int64_t authsBefore = infoNumber(client_, "commandstats", "cmdstat_auth");
    RedisPool pool(c.address);
    // Two connections open at once: each one authenticated on its own.
    auto a = pool.borrow();
    auto b = pool.borrow();
    ASSERT_TRUE(a->failure().ok()) << a->failure().message();
    ASSERT_TRUE(b->failure().ok()) << b->failure().message();
    EXPECT_EQ(text(a->command({"ACL", "WHOAMI"})), c.whoami);
    EXPECT_EQ(text(b->command({"ACL", "WHOAMI"})), c.whoami);
    // Two connections make two AUTH calls; one would mean that the second went unauthenticated.
    EXPECT_EQ(infoNumber(client_, "commandstats", "cmdstat_auth"), authsBefore + 2);
    // A reused connection is not authenticated again.
    a->release();
    auto again = pool.borrow();
    EXPECT_EQ(text(again->command({"ACL", "WHOAMI"})), c.whoami);
    EXPECT_EQ(infoNumber(client_, "commandstats", "cmdstat_auth"), authsBefore + 2);
  }
}

TEST_F(RedisAuthTest, DatabaseOfTheAddressIsSelected) {
  RedisPool pool(url(":default%3AP%40ss%2Fw0rd", "/5"));
  auto conn = pool.borrow();
  ASSERT_TRUE(conn->failure().ok()) << conn->failure().message();
  EXPECT_EQ(conn->command({"SADD", "llindex", "alice"}).err.message(), "");
  // client_ is still in database 0, where the set does not exist. After SELECT 5 it finds the one
  // member, so the pool's connection wrote to database 5.
  EXPECT_EQ(client_.cmd({"SCARD", "llindex"}), "0");
  EXPECT_EQ(client_.cmd({"SELECT", "5"}), "OK");
  EXPECT_EQ(client_.cmd({"SCARD", "llindex"}), "1");
  // The server refuses an index beyond its databases. The database is selected while the
  // connection is set up, so the refusal arrives as the failure of the borrow.
  RedisPool outOfRange(url(":default%3AP%40ss%2Fw0rd", "/99"));
  EXPECT_NE(outOfRange.borrow()->failure().message().find("DB index is out of range"),
            std::string::npos);
}

TEST_F(RedisAuthTest, RefusedAuthFailsTheConnectionWithTheServersAnswer) {
  // A wrong password for either user and a user that does not exist are answered with the same
  // WRONGPASS.
  const std::string refused[] = {
      url(":wrong-secret"),
      url("worker:wrong-secret"),
      url("nobody:wrong-secret"),
  };
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    RedisPool pool(address);
    auto conn = pool.borrow();
    ASSERT_FALSE(conn->failure().ok());
    EXPECT_EQ(conn->failure().code(), kRedisConn);
    EXPECT_TRUE(conn->failure().message().starts_with("WRONGPASS")) << conn->failure().message();
    // Error messages may end up in logs, so the password tried must not be part of this one.
    EXPECT_EQ(conn->failure().message().find("wrong-secret"), std::string::npos);
    std::string out;
    EXPECT_EQ(replyText(conn->command({"spop", "llindex"}), &out).message(),
              conn->failure().message());
    EXPECT_EQ(pool.openCount(), 0);
  }
  // The plain form sends no AUTH: the server's NOAUTH is an error reply, as
  // before.
  RedisPool plain(server_.address());
  auto conn = plain.borrow();
  ASSERT_TRUE(conn->failure().ok());
  RedisResult r = conn->command({"spop", "llindex"});
  // The borrow succeeded here, so the refusal belongs to the command and has the code of a server
  // reply, whereas a refused login above has the code of a failed connection.
  EXPECT_EQ(r.err.code(), kRedisServer);
  EXPECT_TRUE(r.err.message().starts_with("NOAUTH")) << r.err.message();
}

}  // namespace
}  // namespace vardek
