// The InfluxDB statistics point: the line protocol, the write target, and
// writeStats against a real influxd and against a capture server that shows
// the request byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/duration.h"
#include "control/dbs.h"
#include "control/driver.h"
#include "control/options.h"
#include "control/run_lines.h"
#include "pipeline/counter.h"
#include "report/influxdb.h"
#include "support/capture.h"
#include "support/influx_server.h"
#include "support/process.h"
#include "support/servers.h"

namespace vardek {
namespace {

// The totals of the run the reports are made for, and its elapsed seconds,
// as the run driver takes them at its end.
Counter::Totals counted;
// This and counted live at namespace scope, so their values outlast a test. The fixture's SetUp
// assigns both again before each WriteStatsTest, which lets one test raise counted.err without
// changing what the next one sends.
double elapsed = 0;

using namespace std::chrono_literals;
using test::CaptureServer;

// The sum is a nanosecond duration, so a fraction of a second survives into the time point:
// unixTime(99, 999999999) lies one nanosecond before second 100. Tests use that to show that the
// written line drops the fraction instead of rounding it.
TimePoint unixTime(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// ---- the point line -------------------------------------------------------

struct LineCase {
  const char* name;
  // The braces give host, database, totals and start time. The totals are positional, in the order
  // user, log, err, rem, dup, seconds and a text, so {1, 2, 3, 4, 5, 1.5, ""} becomes dup=5i,
  // err=3i, log=2i, rem=4i, stop=1.5, user=1i.
  StatsPoint point;
  const char* line;
};

// Tags and fields are expected in alphabetical order, which differs from the order of the
// initializers. An empty tag value drops the whole tag with its comma, because the line protocol
// does not accept an empty tag value. Counts carry the integer suffix i, stop has none, and the
// line ends in a newline.
TEST(PointLine, WritesTheLineProtocol) {
  const LineCase cases[] = {
      {"example run",
       {"mx1", "lastlogin", {3, 12, 0, 12, 0, 12.345678901, ""}, unixTime(1462280527)},
       "tolvane,domain=lastlogin,server=mx1 dup=0i,err=0i,log=12i,rem=12i,stop=12.345678901,"
       "user=3i 1462280527\n"},
      {"all zero",
       {"h", "d", {0, 0, 0, 0, 0, 0, ""}, unixTime(0)},
       "tolvane,domain=d,server=h dup=0i,err=0i,log=0i,rem=0i,stop=0,user=0i 0\n"},
      {"empty host leaves server out",
       {"", "lastlogin", {1, 2, 3, 4, 5, 1.5, ""}, unixTime(10)},
       "tolvane,domain=lastlogin dup=5i,err=3i,log=2i,rem=4i,stop=1.5,user=1i 10\n"},
      {"empty database leaves domain out",
       {"mx1", "", {1, 1, 1, 1, 0, 2, ""}, unixTime(10)},
       "tolvane,server=mx1 dup=0i,err=1i,log=1i,rem=1i,stop=2,user=1i 10\n"},
      {"no tags at all",
       {"", "", {1, 1, 0, 1, 0, 0.005, ""}, unixTime(10)},
       "tolvane dup=0i,err=0i,log=1i,rem=1i,stop=0.005,user=1i 10\n"},
      {"space comma and equals escaped",
       {"a,b=c", "last login", {1, 1, 0, 1, 0, 1, ""}, unixTime(7)},
       "tolvane,domain=last\\ login,server=a\\,b\\=c dup=0i,err=0i,log=1i,rem=1i,stop=1,user=1i "
       "7\n"},
      {"negative counts and large values",
       {"h", "d", {-1, 9223372036854775807, 0, -42, 0, 1234567.25, ""}, unixTime(1)},
       "tolvane,domain=d,server=h dup=0i,err=0i,log=9223372036854775807i,rem=-42i,"
       "stop=1234567.25,user=-1i 1\n"},
      {"start time keeps whole seconds",
       {"h", "d", {0, 0, 0, 0, 0, 0, ""}, unixTime(99, 999999999)},
       "tolvane,domain=d,server=h dup=0i,err=0i,log=0i,rem=0i,stop=0,user=0i 99\n"},
  };
  // The rows are independent and use EXPECT, so a mismatch in one is reported under its name and
  // the remaining rows still run.
  for (const auto& c : cases) {
    EXPECT_EQ(pointLine(c.point), c.line) << c.name;
  }
}

TEST(PointLine, ExampleBodyIs103Bytes) {
  // The same point is the body of the plain request in SendsExactlyThisRequest, so 103, with the
  // final newline counted, is also the Content-Length there.
  StatsPoint p{"mx1", "lastlogin", {3, 12, 0, 12, 0, 12.345678901, ""}, unixTime(1462280527)};
  EXPECT_EQ(pointLine(p).size(), 103u);
}

// ---- the write target -----------------------------------------------------

struct TargetCase {
  const char* address;
  const char* target;  // nullptr: an error is expected
  const char* error;   // expected error text when target is nullptr; "" any
};

// The address supplies the scheme, host, port and extra query parameters; its path gives way to
// /write and its user info is dropped. The four parameters consistency, db, precision and rp
// replace any the address has, so db=mine becomes db=dovecot. Keys are sorted, but repeated keys
// keep their order (b=2 before b=1), an empty piece between two ampersands vanishes, and a bare c
// becomes c=.
TEST(WriteTarget, BuildsSchemeHostPortWriteAndSortedQuery) {
  const TargetCase cases[] = {
      {"http://127.0.0.1:8086",
       "http://127.0.0.1:8086/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"https://influx.example.org",
       "https://influx.example.org/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"HTTP://127.0.0.1:8086/",
       "http://127.0.0.1:8086/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"HtTpS://h:1", "https://h:1/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"http://h:8086/some/path/write?zeta=1&alpha=two+words&db=mine&rp=autogen&u=%C3%A9",
       "http://h:8086/"
       "write?alpha=two+words&consistency=&db=dovecot&precision=s&rp=&u=%C3%A9&zeta=1",
       nullptr},
      {"http://h/?b=2&b=1&a=x%2Fy&&c",
       "http://h/write?a=x%2Fy&b=2&b=1&c=&consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"http://user:secret@h:8086/",
       "http://h:8086/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"http://[::1]:8086",
       "http://[::1]:8086/write?consistency=&db=dovecot&precision=s&rp=", nullptr},
      {"ftp://h:21/", nullptr,
       "Unsupported protocol scheme: ftp, your address must start with http:// or https://"},
      {"FTP://h", nullptr,
       "Unsupported protocol scheme: ftp, your address must start with http:// or https://"},
      {"localhost:8086", nullptr,
       "Unsupported protocol scheme: localhost, your address must start with http:// or https://"},
      {"127.0.0.1:8086", nullptr,
       "Unsupported protocol scheme: , your address must start with http:// or https://"},
      {"", nullptr,
       "Unsupported protocol scheme: , your address must start with http:// or https://"},
      {"http://", nullptr, ""},
      {"http://h:99999/", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a target built for an earlier row cannot satisfy a later
    // one.
    std::string target;
    Error e = writeTarget(c.address, &target);
    if (c.target != nullptr) {
      EXPECT_TRUE(e.ok()) << c.address << ": " << e.message();
      EXPECT_EQ(target, c.target) << c.address;
    } else {
      // ASSERT ends the test here, since the checks below read an error message that would mean
      // nothing after a success.
      ASSERT_FALSE(e.ok()) << c.address;
      EXPECT_FALSE(e.message().empty()) << c.address;
      // An empty expected text asks for some non-empty message without fixing its wording. The
      // address without a host and the one with port 99999 use this.
      if (*c.error != '\0') {
        EXPECT_EQ(e.message(), c.error) << c.address;
      }
      EXPECT_EQ(e.message().find("secret"), std::string::npos);
    }
  }
}

// The user info ends at the last @ before the path, and the password begins after its first colon.
// So u:p@ss:w@rd@h masks everything between u: and @h, while an @ inside the path changes nothing.
// A user without a password stays as it is, and the mask has five letters whatever the password's
// length.
TEST(MaskedAddress, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8086", "http://127.0.0.1:8086"},
      {"http://user:secret@h:8086/x?y=1", "http://user:xxxxx@h:8086/x?y=1"},
      {"https://user@h", "https://user@h"},
      {"http://u:p@ss:w@rd@h/", "http://u:xxxxx@h/"},
      {"http://h/path@with:colon", "http://h/path@with:colon"},
      {"h:8086", "h:8086"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskedAddress(in), out) << in;
}

// ---- writeStats -----------------------------------------------------------

// Sets the globals writeStats reads to a known run.
class WriteStatsTest : public ::testing::Test {
 protected:
  // What the run driver hands the reports: its options and endpoints.
  Options opts;
  Dbs dbs;
  // Runs before each test on a fresh fixture. The tests change opts, dbs or counted afterwards and
  // call reportTarget and runTotals only inside the captured block, so those late changes reach
  // the request.
  void SetUp() override {
    opts.Debug = false;
    opts.Hostname = "mx1";
    dbs.Database = "lastlogin";
    // Clearing has to come before the increments, or the counts would add up from test to test.
    counted = {};
    ++counted.user;
    ++counted.user;
    ++counted.user;
    counted.log += 12;
    counted.rem += 12;
    // 12345678901 nanoseconds become 12.345678901 seconds, which the body must show with all nine
    // decimals as stop=12.345678901.
    elapsed = durationSeconds(std::chrono::nanoseconds(12345678901));
  }

  // Spells out the whole request, so an added, missing or reordered header fails the comparison.
  // The port is a parameter because each capture server has its own, and the length is computed
  // from the body. Content-Type is expected with nothing after its colon.
  static std::string expectedRequest(int port, const std::string& requestLine,
                                     const std::string& body) {
    return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: InfluxDBClient\r\nContent-Type:\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The quarter second must not show up anywhere: the bodies and the stored point carry
  // 1462280527.
  const TimePoint start_ = unixTime(1462280527, 250000000);
};

// Checks the line as influxd parses it, not just as it is written. The database name contains a
// space, so the backslash escape has to be undone by the server for the query to show "last
// login".
TEST_F(WriteStatsTest, RealServerStoresEveryFieldAndTag) {
  test::InfluxServer influx;
  opts.Influxdb = influx.url();
  opts.Hostname = "mx1.example.org";
  dbs.Database = "last login";
  // Makes err differ from dup, so that a swap of the two zero counts would show in the stored row.
  ++counted.err;
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.log, "");
  // The exact text also proves that a single point was stored, with its time read in seconds. A
  // wrong precision in the write target would give another time.
  EXPECT_EQ(influx.query("SELECT * FROM tolvane"),
            "{\"results\":[{\"statement_id\":0,\"series\":[{\"name\":\"tolvane\",\"columns\":"
            "[\"time\",\"domain\",\"dup\",\"err\",\"log\",\"rem\",\"server\",\"stop\",\"user\"],"
            "\"values\":[[1462280527,\"last login\",0,1,12,12,\"mx1.example.org\",12.345678901,3]"
            "]}]}]}\n");
  // The field types follow from the i suffix: the counts are stored as integers and stop, written
  // without it, as a float.
  EXPECT_EQ(influx.query("SHOW FIELD KEYS FROM tolvane"),
            "{\"results\":[{\"statement_id\":0,\"series\":[{\"name\":\"tolvane\",\"columns\":"
            "[\"fieldKey\",\"fieldType\"],\"values\":[[\"dup\",\"integer\"],[\"err\",\"integer\"],"
            "[\"log\",\"integer\"],[\"rem\",\"integer\"],[\"stop\",\"float\"],"
            "[\"user\",\"integer\"]]}]}]}\n");
}

struct CaptureCase {
  const char* name;
  const char* suffix;  // appended to http://127.0.0.1:<port>
  const char* hostname;
  const char* database;
  // Method and target only; expectedRequest appends the HTTP version.
  const char* requestLine;
  const char* body;
};

// Follows the options through to the bytes on the wire. In the row with a path and query,
// /influx/api is replaced, precision=ns and db=other are overridden, and tag=a%20b is decoded and
// encoded again as tag=a+b.
TEST_F(WriteStatsTest, SendsExactlyThisRequest) {
  const CaptureCase cases[] = {
      {"plain address", "", "mx1", "lastlogin",
       "POST /write?consistency=&db=dovecot&precision=s&rp=",
       "tolvane,domain=lastlogin,server=mx1 dup=0i,err=0i,log=12i,rem=12i,stop=12.345678901,"
       "user=3i 1462280527\n"},
      {"path and query", "/influx/api?precision=ns&db=other&tag=a%20b", "mx1", "lastlogin",
       "POST /write?consistency=&db=dovecot&precision=s&rp=&tag=a+b",
       "tolvane,domain=lastlogin,server=mx1 dup=0i,err=0i,log=12i,rem=12i,stop=12.345678901,"
       "user=3i 1462280527\n"},
      {"empty host name", "", "", "lastlogin",
       "POST /write?consistency=&db=dovecot&precision=s&rp=",
       "tolvane,domain=lastlogin dup=0i,err=0i,log=12i,rem=12i,stop=12.345678901,user=3i "
       "1462280527\n"},
      {"database with a space", "", "mx1", "last login",
       "POST /write?consistency=&db=dovecot&precision=s&rp=",
       "tolvane,domain=last\\ login,server=mx1 dup=0i,err=0i,log=12i,rem=12i,"
       "stop=12.345678901,user=3i 1462280527\n"},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps its captured requests apart from those of the other rows, so
    // exactly one is expected below.
    CaptureServer server(CaptureServer::Mode::Answer,
                         CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
    opts.Influxdb = "http://" + server.address() + c.suffix;
    opts.Hostname = c.hostname;
    dbs.Database = c.database;
    test::Output got = test::captureOutput([&] {
      writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
    });
    EXPECT_EQ(got.out, "") << c.name;
    auto requests = server.waitFor(1, 3s);
    // Has to be an ASSERT, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0], expectedRequest(server.port(), c.requestLine, c.body)) << c.name;
  }
}

TEST_F(WriteStatsTest, CredentialsAreNeitherSentNorPrinted) {
  CaptureServer server(CaptureServer::Mode::Answer,
                       CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  // Debug output prints the address, which is the place where the password could leak.
  opts.Debug = true;
  opts.Influxdb = "http://admin:secret@" + server.address();
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  EXPECT_EQ(got.out, "writing to influxdb server: http://admin:xxxxx@" + server.address());
  auto requests = server.waitFor(1, 3s);
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole request also rules out an Authorization header. Basic authentication would
  // carry the name and password in base64, which the two text searches below would not find.
  EXPECT_EQ(requests[0],
            expectedRequest(
                server.port(), "POST /write?consistency=&db=dovecot&precision=s&rp=",
                pointLine({"mx1", "lastlogin", {3, 12, 0, 12, 0, 12.345678901, ""}, start_})));
  EXPECT_EQ(requests[0].find("secret"), std::string::npos);
  EXPECT_EQ(requests[0].find("admin"), std::string::npos);
}

TEST_F(WriteStatsTest, ProxyFromTheEnvironmentIsNotUsed) {
  CaptureServer proxy(CaptureServer::Mode::Answer,
                      CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  CaptureServer server(CaptureServer::Mode::Answer,
                       CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  const std::string proxyUrl = "http://" + proxy.address();
  // The variables are set in both spellings and for several schemes, so that whichever one an HTTP
  // client consults, it points to the capturing proxy.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxyUrl.c_str(), 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  opts.Influxdb = "http://" + server.address();
  test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  // The environment belongs to the whole process, so settings left behind would reach later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(server.waitFor(1, 3s).size(), 1u);
  // Needs no wait of its own: writeStats has returned and the real server has already shown the
  // request.
  EXPECT_TRUE(proxy.received().empty());
}

TEST_F(WriteStatsTest, CapitalSchemeIsAccepted) {
  CaptureServer server(CaptureServer::Mode::Answer,
                       CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  opts.Influxdb = "HTTP://" + server.address();
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(server.waitFor(1, 3s).size(), 1u);
}

// A bad scheme is found while the target is built, before a connection is made. It is reported on
// standard output alone and leaves the log empty, unlike a failed write, which is logged.
TEST_F(WriteStatsTest, UnsupportedSchemePrintsTheErrorAndSendsNothing) {
  CaptureServer server(CaptureServer::Mode::Answer,
                       CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  opts.Influxdb = "ftp://" + server.address();
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  EXPECT_EQ(got.out,
            "Error: Unsupported protocol scheme: ftp, your address must start with http:// or "
            "https://\n");
  EXPECT_EQ(got.log, "");
  // This wait runs its full length when the test passes, because no request is due; hence 300ms
  // instead of the 3s used elsewhere.
  EXPECT_TRUE(server.waitFor(1, 300ms).empty());
}

TEST_F(WriteStatsTest, DebugTextHasNoLineEnd) {
  opts.Debug = true;
  opts.Influxdb = "ftp://h:1";
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  EXPECT_EQ(got.out,
            "writing to influxdb server: ftp://h:1Error: Unsupported protocol scheme: ftp, your "
            "address must start with http:// or https://\n");
}

// A write the server did not take leaves one log line naming the status or
// the error, on standard output too with -D; nothing else is printed.
TEST_F(WriteStatsTest, FailedWritesLeaveOneLogLine) {
  test::InfluxServer influx;
  // With the database gone, influxd itself answers the write with status 404 and a JSON error
  // body.
  influx.query("DROP DATABASE dovecot");
  // The five body bytes are "oops" and a newline. The log line must still contain one line end, so
  // the newline of the body may not be doubled.
  CaptureServer refusing(CaptureServer::Mode::Answer,
                         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n"
                         "Connection: close\r\n\r\noops\n");
  struct Case {
    std::string address;
    std::string line;  // the log line after its time prefix
  };
  // The last two rows stop short of the line end because the rest of the client's text varies; the
  // search below accepts them as beginnings. Names under .invalid are reserved and do not resolve.
  const Case cases[] = {
      {influx.url(),
       "Influxdb write error: status 404: {\"error\":\"database not found: "
       "\\\\\"dovecot\\\\\"\"}\n"},
      {"http://" + refusing.address(), "Influxdb write error: status 500: oops\n"},
      {"http://127.0.0.1:" + std::to_string(test::freePort()),
       "Influxdb write error: Failed to connect"},
      {"http://no-such-host.invalid:8086", "Influxdb write error: Could not resolve host"},
  };
  for (bool debug : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address + (debug ? " with -D" : ""));
      opts.Debug = debug;
      opts.Influxdb = c.address;
      test::Output got = test::captureOutput([&] {
        writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
      });
      EXPECT_EQ(std::count(got.log.begin(), got.log.end(), '\n'), 1) << got.log;
      // The leading space is the one that separates the time prefix from the message.
      EXPECT_NE(got.log.find(" " + c.line), std::string::npos) << got.log;
      const std::string prefix = "writing to influxdb server: " + c.address;
      // With debug on, the output is the address line followed at once by the log line without its
      // time prefix. Cutting at the first "Influxdb" removes that prefix.
      EXPECT_EQ(got.out, debug ? prefix + got.log.substr(got.log.find("Influxdb")) : "");
    }
  }
  // The refusing server is one of four addresses, tried once without and once with debug, which
  // makes two requests.
  EXPECT_EQ(refusing.waitFor(2, 3s).size(), 2u);
}

// Tells whether a connection to the loopback port succeeds, and closes it again without sending a
// byte. A success uses up one connection of the server it probes, which matters to a server that
// ends after a fixed number.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An https server whose self-signed certificate is not among the system's
// roots: the client breaks off the handshake, so no request reaches it, and
// nothing is printed.
TEST_F(WriteStatsTest, UntrustedCertificateIsRefused) {
  // mkdtemp overwrites the six X characters in place, so the name has to be in a writable string,
  // and dir holds the real path afterwards.
  std::string dir = "/tmp/vardek-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  test::Result made = test::run(test::command(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           dir + "/key.pem", "-out", dir + "/cert.pem"}));
  ASSERT_EQ(made.status, 0) << made.err;
  const int port = test::freePort();
  test::Command serve = test::command(
      "/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                           dir + "/cert.pem", "-key", dir + "/key.pem", "-rev", "-naccept", "2"});
  // It ends after two connections (the readiness probe and the write), so
  // what it printed is complete.
  serve.timeout = 15s;
  test::Background server(serve);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Attempts made before the port is open fail and are not counted by the server. The first
  // success ends the loop, leaving one of the two accepted connections for the write.
  while (!listening(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  opts.Influxdb = "https://127.0.0.1:" + std::to_string(port);
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  // The server exits after its second connection, so this wait belongs after the write. The
  // directory with key and certificate is removed once the server is done with it.
  test::Result seen = server.wait();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.log.find(" Influxdb write error: SSL certificate problem"), std::string::npos)
      << got.log;
  // s_server counts the handshakes that completed.
  EXPECT_NE(seen.out.find(" 2 server accepts (SSL_accept())"), std::string::npos) << seen.out;
  // Two handshakes were started and none finished: the probe closed without sending anything, and
  // the client rejected the certificate.
  EXPECT_NE(seen.out.find(" 0 server accepts that finished"), std::string::npos) << seen.out;
}

TEST_F(WriteStatsTest, SilentServerCostsAboutTwoSeconds) {
  CaptureServer server(CaptureServer::Mode::NeverAnswer);
  opts.Influxdb = "http://" + server.address();
  // A steady clock is used so that an adjustment of the system time cannot distort the measured
  // interval.
  auto before = std::chrono::steady_clock::now();
  test::Output got = test::captureOutput([&] {
    writeStats(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt), start_);
  });
  auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows that the client really waited for an answer; the upper one leaves 1.5
  // seconds above the two-second limit for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.log.find(" Influxdb write error: Operation timed out"), std::string::npos)
      << got.log;
  // The request itself did arrive before the limit ran out.
  auto requests = server.waitFor(1, 3s);
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(requests[0].rfind("POST /write?", 0), 0u);
}

}  // namespace
}  // namespace vardek
