// Whole runs against FerretDB on PostgreSQL that lets a client in only with a
// role and password that PostgreSQL checks (PLAIN credentials in -m): the
// right password stores the documents, a wrong one ends the start with 253
// and a log line that names the failure. Whatever its characters, the
// password shows nowhere: not on standard output or error, not in the log,
// not in the Xymon status and not in the InfluxDB request.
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
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class AuthRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new test::RedisServer();
    mongo_ = new MongoServer(test::MongoSetup{MongoBackend::PostgreSQL, true, {}});
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete redis_;
  }

  void SetUp() override { test::RedisClient(redis_->address()).cmd({"FLUSHALL"}); }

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
  const std::string entry = "imap:" + std::to_string(now) + ":10.0.0.1";
  test::MongoClient audit(mongo_->auditUri());
  int n = 0;
  for (const std::string& password : passwords) {
    SCOPED_TRACE(escaped(password));
    mongo_->postgres()->setPassword(password);
    const std::string db = "auth" + std::to_string(++n);
    test::RedisClient redis(redis_->address());
    redis.cmd({"RPUSH", "alice", "head", entry, entry});
    redis.cmd({"SADD", "llindex", "alice"});
    CaptureServer influx(CaptureServer::Mode::Answer,
                         CaptureServer::httpAnswer("HTTP/1.1 204 No Content"));
    CaptureServer xymon(CaptureServer::Mode::ReadToClose);
    Home home;
    Result r = test::run(home.command(
        {"-r", redis_->address(), "-m", mongoAddress(password), "-d", db, "-H", "testhost", "-D",
         "-i", "http://127.0.0.1:" + std::to_string(influx.port()), "-x", xymon.address()}));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0) << r.out << home.log();
    std::vector<std::string> received = influx.waitFor(1, std::chrono::seconds(5));
    EXPECT_EQ(received.size(), 1u);
    for (const std::string& s : xymon.waitFor(1, std::chrono::seconds(5))) received.push_back(s);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(audit.find(db, "lastlogin_" + test::monthKey(now)).size(), 2u);
    const std::string all = shown(r, home, received);
    EXPECT_EQ(all.find(password), std::string::npos) << all;
    EXPECT_EQ(all.find(escaped(password)), std::string::npos) << all;
    audit.drop(db);
  }
}

TEST_F(AuthRun, WrongPasswordEndsWith253NamingTheFailure) {
  const std::string wrong = "Wr0ng:pass@word";
  test::RedisClient(redis_->address()).cmd({"SADD", "llindex", "alice"});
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
  // Nothing was reported and the user is still waiting.
  EXPECT_TRUE(influx.received().empty());
  EXPECT_TRUE(xymon.received().empty());
  EXPECT_EQ(test::RedisClient(redis_->address()).members("llindex"),
            std::vector<std::string>{"alice"});
  const std::string all = shown(r, home, {});
  EXPECT_EQ(all.find(wrong), std::string::npos) << all;
  EXPECT_EQ(all.find(escaped(wrong)), std::string::npos) << all;
}

}  // namespace
}  // namespace vardek
