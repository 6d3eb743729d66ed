// Whole runs of the built binary fed with text that tries to forge lines:
// a user name, an entry and a Redis error text holding a line feed, a date
// prefix and a terminal escape. Every line of standard output, standard error
// and the log stays one line of the run's own, with the outside bytes shown
// escaped; the stored documents keep the bytes as they came.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;

// A forged line: the log's prefix with a date no run of this test has.
const std::string kForged = "\n1999/01/01 00:00:00 Redis error: forged\x1b[2J";
const std::string kForgedShown = "\\n1999/01/01 00:00:00 Redis error: forged\\x1b[2J";
// The same without colons, for the last field of an entry.
const std::string kForgedIp = "\n1999/01/01 Stop\x1b[2J";
const std::string kForgedIpShown = "\\n1999/01/01 Stop\\x1b[2J";

// Answers every read of every connection with one Redis error reply whose
// text holds kForged, as no real Redis answers "spop": a fake for the one
// thing a real server cannot be made to say.
class ForgingRedis {
 public:
  ForgingRedis() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = test::freePort();
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForgingRedis() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  ForgingRedis(const ForgingRedis&) = delete;
  ForgingRedis& operator=(const ForgingRedis&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<std::thread> conns;
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      conns.emplace_back([c] {
        const std::string reply = "-ERR forged" + kForged + "\r\n";
        char buf[4096];
        while (::read(c, buf, sizeof buf) > 0) {
          if (::write(c, reply.data(), reply.size()) < 0) break;
        }
        ::close(c);
      });
    }
    for (std::thread& t : conns) t.join();
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LinesRun : public test::RunTest {};

// No line of the run starts with the forged prefix or holds a raw escape
// byte, and the escaped form of the outside text is where it belongs.
TEST_F(LinesRun, OutsideTextCannotForgeALine) {
  const int64_t now = test::nowSeconds();
  const std::string user = "bob" + kForged;
  const std::string entry = "imap:x" + kForged;
  const std::string good = "pop3:" + std::to_string(now) + ":192.0.2.1" + kForgedIp;
  ForgingRedis forging;
  struct Case {
    std::string name;
    std::vector<std::string> seedUser, seedEntries;  // into the test's own Redis
    std::string redis;                               // -r
    int status;
    std::string shownInLog;  // a part of the log that shows the text escaped
  };
  const std::vector<Case> cases = {
      {"a user name",
       {user},
       {"x"},
       redisServer().address(),
       0,
       "Login format error:  x bob" + kForgedShown + "\n"},
      {"an entry",
       {"alice"},
       {entry},
       redisServer().address(),
       0,
       " - alice - imap:x" + kForgedShown + "\n"},
      {"an entry that is stored",
       {"carol"},
       {good},
       redisServer().address(),
       0,
       "{User:carol Protocol:pop3 Ip:192.0.2.1" + kForgedIpShown + " Date:"},
      {"a Redis error text",
       {},
       {},
       forging.address(),
       254,
       "Redis error: recover: ERR forged" + kForgedShown + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& u : c.seedUser) seed(u, c.seedEntries);
    Home home;
    std::vector<std::string> args = test::with(storeArgs(), {"-r", c.redis, "-D"});
    Result r = test::run(home.command(args));
    const std::string log = home.log();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& text : {r.out, r.err, log}) {
      EXPECT_EQ(text.find("\n1999/01/01"), std::string::npos) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
    EXPECT_NE(log.find(c.shownInLog), std::string::npos) << log;
    if (c.status == 254) {
      // The run's first command is the recovery of the records come due.
      EXPECT_EQ(r.err, "Redis error: recover: ERR forged" + kForgedShown + "\n");
    }
  }
  // Only the printed form is escaped: the document keeps the bytes.
  auto docs = byUser(db(), "lastlogin_" + test::monthKey(now));
  ASSERT_EQ(docs["carol"].size(), 1u);
  EXPECT_EQ(docs["carol"][0].ip, "192.0.2.1" + kForgedIp);
}

}  // namespace
}  // namespace vardek
