// Whole runs against stores that ask for passwords: FerretDB on PostgreSQL
// that lets a client in only with a role and password that PostgreSQL checks
// (PLAIN credentials in -m), and a Redis started with --requirepass (-r
// redis://:password@host:port). The right passwords store the documents; a
// wrong MongoDB password ends the start with 253 and a log line that names
// the failure, a wrong Redis password fails the run with 254 and the server's
// answer. Whatever their characters, the passwords show nowhere: not on
// standard output or error, not in the log, not in the Xymon status and not
// in the InfluxDB request.
#include "support/capture.h"
#include "support/e2e.h"

namespace vardek {
namespace {

using test::CaptureServer;
using test::Home;
using test::MongoBackend;
using test::MongoServer;
using test::Result;
using test::with;

// Percent-escapes everything but letters and digits.
std::string escaped(const std::string& in) {
  return test::percentEscape(in, "");
}

class AuthRun : public ::testing::Test {
 protected:
  static constexpr const char* kRedisPassword = "redis:P@ss/w0rd%";

  static void SetUpTestSuite() {
    redis_ = new test::RedisServer({"--requirepass", kRedisPassword});
    mongo_ = new MongoServer(test::MongoSetup{MongoBackend::PostgreSQL, true, {}});
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete redis_;
  }

  void SetUp() override { redis().cmd({"FLUSHALL"}); }

  static test::RedisClient redis() { return test::RedisClient(redis_->address(), kRedisPassword); }
  static std::string redisAddress(const std::string& password = kRedisPassword) {
    return "redis://:" + escaped(password) + "@" + redis_->address();
  }

  // The text holds none of the passwords, as given or escaped.
  static void showsNoPassword(const std::string& all, const std::vector<std::string>& passwords) {
    for (const std::string& p : passwords) {
      EXPECT_EQ(all.find(p), std::string::npos) << all;
      EXPECT_EQ(all.find(escaped(p)), std::string::npos) << all;
    }
  }

  // -m with the owner's name and this password, given percent-escaped.
  static std::string mongoAddress(const std::string& password) {
    return "mongodb://" + std::string(test::PostgresServer::kOwner) + ":" + escaped(password) +
           "@127.0.0.1:" + std::to_string(mongo_->port()) + "/?authMechanism=PLAIN";
  }

  // Everything a run showed: its output, its log and what the report
  // servers received.
  static std::string shown(const Result& r, const Home& home,
                           const std::vector<std::string>& received) {
    std::string all = r.out + r.err + home.log();
    for (const std::string& s : received) all += s;
    return all;
  }

  static inline test::RedisServer* redis_ = nullptr;
  static inline MongoServer* mongo_ = nullptr;
};

TEST_F(AuthRun, RightPasswordStoresAndNoPasswordIsShown) {
  const std::string passwords[] = {
      "Plain-Passw0rd",
      "p@ss:w/rd?#[]%25&=+;,",
      "with space and 'quote' \"double\" \\back",
      "p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac",
      "%41%zz%",
  };
  const int64_t now = test::nowSeconds() - 60;
  const std::string entry = test::entry("imap", now, "10.0.0.1");
  test::MongoClient audit(mongo_->auditUri());
  int n = 0;
  for (const std::string& password : passwords) {
    SCOPED_TRACE(escaped(password));
    mongo_->postgres()->setPassword(password);
    const std::string db = "auth" + std::to_string(++n);
    for (const auto& command : test::seedCommands("alice", {entry, entry})) redis().cmd(command);
    CaptureServer influx(CaptureServer::Mode::Answer,
                         CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
    CaptureServer xymon(CaptureServer::Mode::ReadToClose);
    Home home;
    Result r = test::run(home.command(
        {"-r", redisAddress(), "-m", mongoAddress(password), "-d", db, "-H", "testhost", "-D", "-i",
         "http://127.0.0.1:" + std::to_string(influx.port()), "-x", xymon.address()}));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0) << r.out << home.log();
    std::vector<std::string> received = influx.waitFor(1, std::chrono::seconds(5));
    EXPECT_EQ(received.size(), 1u);
    for (const std::string& s : xymon.waitFor(1, std::chrono::seconds(5))) received.push_back(s);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(audit.find(db, "lastlogin_" + test::monthKey(now)).size(), 2u);
    EXPECT_EQ(redis().lrangeAll("alice"), std::vector<std::string>{"head"});
    showsNoPassword(shown(r, home, received), {password, kRedisPassword});
    audit.drop(db);
  }
}

TEST_F(AuthRun, WrongPasswordEndsWith253NamingTheFailure) {
  const std::string wrong = "Wr0ng:pass@word";
  redis().cmd({"SADD", "llindex", "alice"});
  CaptureServer influx(CaptureServer::Mode::Answer,
                       CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
  CaptureServer xymon(CaptureServer::Mode::ReadToClose);
  Home home;
  Result r = test::run(home.command(
      {"-r", redis_->address(), "-m", mongoAddress(wrong), "-H", "testhost", "-D", "-i",
       "http://127.0.0.1:" + std::to_string(influx.port()), "-x", xymon.address()}));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 253);
  const std::string log = home.log();
  EXPECT_EQ(test::countOf(log, " Mongodb connect Error:  "), 1u) << log;
  EXPECT_NE(log.find("password authentication failed"), std::string::npos) << log;
  // No statistics were written and the user is still waiting; Xymon hears
  // the failure in red, with the line standard error shows.
  EXPECT_TRUE(influx.received().empty());
  // The listener records a report on its own thread, maybe a moment after
  // the run has ended.
  const std::vector<std::string> statuses = xymon.waitFor(1, std::chrono::seconds(10));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].starts_with("status testhost.vardek red ")) << statuses[0];
  EXPECT_TRUE(statuses[0].ends_with("\n" + r.err.substr(0, r.err.size() - 1))) << statuses[0];
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{"alice"});
  showsNoPassword(shown(r, home, statuses), {wrong, kRedisPassword});
}

TEST_F(AuthRun, RefusedRedisPasswordFailsTheRunWith254) {
  const std::string wrong = "Wr0ng:redis@pass";
  const int64_t now = test::nowSeconds() - 60;
  for (const auto& command : test::seedCommands("alice", {test::entry("imap", now, "10.0.0.1")})) {
    redis().cmd(command);
  }
  mongo_->postgres()->setPassword("Plain-Passw0rd");
  CaptureServer xymon(CaptureServer::Mode::ReadToClose);
  Home home;
  Result r =
      test::run(home.command({"-r", redisAddress(wrong), "-m", mongoAddress("Plain-Passw0rd"), "-d",
                              "refused", "-H", "testhost", "-D", "-x", xymon.address()}));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 254);
  EXPECT_TRUE(r.err.starts_with("Redis error: WRONGPASS")) << r.err;
  EXPECT_NE(r.out.find("LLINDEX empty: WRONGPASS"), std::string::npos) << r.out;
  // Nothing was taken from Redis.
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{"alice"});
  EXPECT_EQ(redis().lrangeAll("alice").size(), 2u);
  showsNoPassword(shown(r, home, xymon.waitFor(1, std::chrono::seconds(5))),
                  {wrong, kRedisPassword, "Plain-Passw0rd"});
}

}  // namespace
}  // namespace vardek
