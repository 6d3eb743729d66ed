// The Xymon status: the message format, the bytes that reach a listener, the
// default port, and the connect error lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "control/driver.h"
#include "control/options.h"
#include "control/run_lines.h"
#include "pipeline/counter.h"
#include "report/xymon.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/silent_proxy.h"

namespace vardek {
namespace {

// The totals of the run the reports are made for, and its elapsed seconds,
// as the run driver takes them at its end.
Counter::Totals counted;
double elapsed = 0;

using namespace std::chrono_literals;
using test::CaptureServer;

constexpr int kXymonPort = 1984;

class XymonTest : public ::testing::Test {
 protected:
  // What the run driver hands the reports: its options and endpoints.
  Options opts;
  Dbs dbs;
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    opts.Debug = false;
    opts.Hostname = "mx1";
    counted = {};
  }
};

struct MessageCase {
  const char* host;
  int64_t errors;
  int64_t logins;
  const char* message;
  const char* failure = nullptr;  // none: the run did not fail
};

TEST_F(XymonTest, MessageFormat) {
  // 2016-05-03 13:02:07.5 UTC
  const TimePoint t(std::chrono::seconds(1462280527) + 500ms);
  const MessageCase cases[] = {
      {"mx1", 0, 12, "status mx1.vardek green 2016-05-03 13:02:07.5 +0000 UTC \n\rlogins: 12"},
      {"mx1", 3, 12, "status mx1.vardek yellow 2016-05-03 13:02:07.5 +0000 UTC \n\rerrors: 3"},
      {"a.b.c", 0, 0, "status a,b,c.vardek green 2016-05-03 13:02:07.5 +0000 UTC \n\rlogins: 0"},
      {"", 1, 0, "status .vardek yellow 2016-05-03 13:02:07.5 +0000 UTC \n\rerrors: 1"},
      // A failed run is red whatever the counts, with the error last.
      {"mx1", 0, 5,
       "status mx1.vardek red 2016-05-03 13:02:07.5 +0000 UTC \n\rlogins: 5\nRedis error: "
       "dial tcp 127.0.0.1:6390: Connection refused",
       "Redis error: dial tcp 127.0.0.1:6390: Connection refused"},
      {"mx1", 2, 5,
       "status mx1.vardek red 2016-05-03 13:02:07.5 +0000 UTC \n\rerrors: 2\nRedis error: NOAUTH "
       "Authentication required.",
       "Redis error: NOAUTH Authentication required."},
      {"mx1", 0, 5,
       "status mx1.vardek red 2016-05-03 13:02:07.5 +0000 UTC \n\rlogins: 5\nMongodb error: "
       "connection closed",
       "Mongodb error: connection closed"},
      {"mx1", 0, 0,
       "status mx1.vardek red 2016-05-03 13:02:07.5 +0000 UTC \n\rlogins: 0\nMongodb connect "
       "Error:  no reachable servers",
       "Mongodb connect Error:  no reachable servers"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> failure =
        c.failure != nullptr ? std::optional<std::string>(c.failure) : std::nullopt;
    EXPECT_EQ(statusMessage(c.host, c.errors, c.logins, t, failure), c.message) << c.host;
  }
  EXPECT_EQ(statusMessage("mx1", 0, 1, TimePoint(std::chrono::seconds(1462280527))),
            "status mx1.vardek green 2016-05-03 13:02:07 +0000 UTC \n\rlogins: 1");
}

// True when text has mask's length and matches it, "#" standing for a digit.
bool fitsMask(std::string_view text, std::string_view mask) {
  if (text.size() != mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (mask[i] == '#' ? !digit : text[i] != mask[i]) return false;
  }
  return true;
}

// The standard time text in UTC: seconds, an optional fraction of one to nine
// digits without trailing zero, the offset and the zone.
bool isUtcTimeText(std::string_view time) {
  constexpr std::string_view kZone = " +0000 UTC";
  if (time.size() < 19 + kZone.size() || !fitsMask(time.substr(0, 19), "####-##-## ##:##:##") ||
      time.substr(time.size() - kZone.size()) != kZone) {
    return false;
  }
  std::string_view fraction = time.substr(19, time.size() - 19 - kZone.size());
  if (fraction.empty()) return true;
  return fraction.size() >= 2 && fraction.size() <= 10 && fraction[0] == '.' &&
         fitsMask(fraction.substr(1), std::string(fraction.size() - 1, '#')) &&
         fraction.back() != '0';
}

// Checks that a received message is head, a current time text, tail.
void expectMessage(const std::string& got, const std::string& head, const std::string& tail,
                   TimePoint before, TimePoint after) {
  ASSERT_GE(got.size(), head.size() + tail.size()) << got;
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  std::string time = got.substr(head.size(), got.size() - head.size() - tail.size());
  EXPECT_TRUE(isUtcTimeText(time)) << time;
  // The whole seconds lie between the two readings of the clock.
  std::string seconds = time.substr(0, 19);
  EXPECT_GE(seconds, standardTime(before).substr(0, 19));
  EXPECT_LE(seconds, standardTime(after).substr(0, 19));
}

struct SendCase {
  const char* name;
  const char* host;
  int64_t logs;
  int64_t errors;
  bool defaultPort;
  const char* head;
  const char* tail;
};

TEST_F(XymonTest, SendsTheStatusBytes) {
  const SendCase cases[] = {
      {"green with a port", "mx1.example.org", 12, 0, false, "status mx1,example,org.vardek green ",
       " \n\rlogins: 12"},
      {"yellow with a port", "mx1", 12, 3, false, "status mx1.vardek yellow ", " \n\rerrors: 3"},
      {"green on the default port", "mx1", 0, 0, true, "status mx1.vardek green ",
       " \n\rlogins: 0"},
      {"yellow on the default port", "", 5, 1, true, "status .vardek yellow ", " \n\rerrors: 1"},
  };
  for (const auto& c : cases) {
    CaptureServer server(CaptureServer::Mode::ReadToClose, "", c.defaultPort ? kXymonPort : 0);
    opts.Xymon = c.defaultPort ? "127.0.0.1" : server.address();
    opts.Hostname = c.host;
    counted = {};
    counted.log += c.logs;
    for (int64_t i = 0; i < c.errors; ++i) ++counted.err;
    TimePoint before = nowTime();
    test::Output got = test::captureOutput(
        [&] { sendStatus(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt)); });
    TimePoint after = nowTime();
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_EQ(got.log, "") << c.name;
    auto messages = server.waitFor(1, 3s);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    expectMessage(messages[0], c.head, c.tail, before, after);
  }
}

TEST_F(XymonTest, HostNameIsResolved) {
  CaptureServer server(CaptureServer::Mode::ReadToClose, "", kXymonPort);
  opts.Xymon = "localhost";
  EXPECT_TRUE(xymonSend(opts.Xymon, "status x.vardek green now \n\rlogins: 1").ok());
  auto messages = server.waitFor(1, 3s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "status x.vardek green now \n\rlogins: 1");
}

// A bracketed IPv6 address without a port gets the default port, as a
// host name does.
TEST_F(XymonTest, BracketedIPv6AddressGetsTheDefaultPort) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(kXymonPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  const std::string msg = "status x.vardek green now \n\rlogins: 1";
  // The connection waits in the accept queue, so the send completes first.
  EXPECT_TRUE(xymonSend("[::1]", msg).ok());
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 3000) != 1) {
    ::close(fd);
    FAIL() << "nothing connected to [::1]:" << kXymonPort;
  }
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string got;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(conn, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(conn);
  ::close(fd);
  EXPECT_EQ(got, msg);
}

TEST_F(XymonTest, DebugLineShowsTwoSpacesAndTheMessage) {
  CaptureServer server(CaptureServer::Mode::ReadToClose);
  opts.Xymon = server.address();
  opts.Debug = true;
  counted.log += 7;
  test::Output got = test::captureOutput(
      [&] { sendStatus(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt)); });
  auto messages = server.waitFor(1, 3s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(got.out, "Sending:  " + messages[0] + "\n");
  EXPECT_EQ(got.log, "");
}

TEST_F(XymonTest, ConnectErrorIsPrintedAndLoggedOnce) {
  const std::string refused = "127.0.0.1:" + std::to_string(test::freePort());
  for (const std::string& address :
       {refused, std::string("::1"), std::string("no-such-host.invalid")}) {
    opts.Xymon = address;
    Error result;
    test::Output got = test::captureOutput([&] { result = xymonSend(opts.Xymon, "status x"); });
    ASSERT_FALSE(result.ok()) << address;
    EXPECT_EQ(got.out, "xymon connect error: " + result.message() + "\n") << address;
    ASSERT_GE(got.log.size(), 20u) << got.log;
    EXPECT_TRUE(fitsMask(got.log.substr(0, 20), "####/##/## ##:##:## ")) << got.log;
    EXPECT_EQ(got.log.substr(20), "xymon connect error: " + result.message() + "\n");
  }
  opts.Xymon = refused;
  Error result;
  test::captureOutput([&] { result = xymonSend(opts.Xymon, "x"); });
  EXPECT_NE(result.message().find("refused"), std::string::npos) << result.message();
}

// A Xymon host that drops packets: the connect gives up at its own limit,
// not after the kernel's SYN retries of about two minutes.
TEST_F(XymonTest, SilentHostCostsAtMostTheConnectLimit) {
  test::HangingListener silent;
  opts.Xymon = silent.address();
  Error result;
  const auto before = std::chrono::steady_clock::now();
  test::Output got = test::captureOutput([&] { result = xymonSend(opts.Xymon, "status x"); });
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(result.ok());
  EXPECT_GE(took, std::chrono::milliseconds(kXymonTimeoutMs) - 500ms);
  EXPECT_LT(took, std::chrono::milliseconds(kXymonTimeoutMs) + 5s);
  EXPECT_EQ(result.message(), "dial tcp " + silent.address() + ": connect: i/o timeout after 10s");
  EXPECT_EQ(got.out, "xymon connect error: " + result.message() + "\n");
}

// A port number beyond 65535 is refused with the connect error line; it is
// not taken modulo 65536 to reach another port, here a listener's.
TEST_F(XymonTest, PortOutOfRangeIsAConnectError) {
  CaptureServer server(CaptureServer::Mode::ReadToClose);
  const std::string wrapped = std::to_string(server.port() + 65536);
  for (const std::string& port : {wrapped, std::string("99999999999999999999")}) {
    opts.Xymon = "127.0.0.1:" + port;
    Error result;
    test::Output got = test::captureOutput([&] { result = xymonSend(opts.Xymon, "status x"); });
    ASSERT_FALSE(result.ok()) << port;
    const std::string line = "xymon connect error: dial tcp 127.0.0.1:" + port + ": invalid port";
    EXPECT_EQ(got.out, line + "\n");
    ASSERT_GE(got.log.size(), 20u) << got.log;
    EXPECT_EQ(got.log.substr(20), line + "\n");
  }
  EXPECT_TRUE(server.waitFor(1, 300ms).empty()) << "a connection reached the listener";
}

// The host:port check before the resolver: a colon in an unbracketed host
// and a port number that is no port are refused with their own texts; a
// port that is not all digits is a service name for the resolver, and zero
// is a port the connect refuses.
TEST_F(XymonTest, HostPortCheckRefusesOnlyWhatTheResolverWouldMisread) {
  struct Case {
    std::string address;
    std::string refusal;  // the check's text; empty: it reaches the resolver
  };
  const Case cases[] = {
      {"::1", "too many colons in address"},
      {"a:b:1984", "too many colons in address"},
      {"[::1]:65536", "invalid port"},
      {"127.0.0.1:065535", "invalid port"},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:no-such-service", ""},
      {"127.0.0.1:+1", ""},
      {"127.0.0.1:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Error result;
    test::captureOutput([&] { result = xymonSend(c.address, "status x"); });
    ASSERT_FALSE(result.ok());
    const std::string head = "dial tcp " + c.address + ": ";
    if (!c.refusal.empty()) {
      EXPECT_EQ(result.message(), head + c.refusal);
      continue;
    }
    ASSERT_TRUE(result.message().starts_with(head)) << result.message();
    const std::string rest = result.message().substr(head.size());
    EXPECT_TRUE(rest.starts_with("lookup ") || rest.starts_with("connect: ")) << rest;
  }
}

}  // namespace
}  // namespace vardek
