// The MongoDB handle against real FerretDB servers (on SQLite and on
// PostgreSQL, a table of fixtures): the 10-second dial limit, the database
// of the current month's collection, the stored document byte for byte,
// concurrent inserts, and the failure that sticks once the server is gone.
// The address rules are in test_mongo_address.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "control/dbs.h"
#include "control/driver.h"
#include "stores/mongo.h"
#include "support/recording_relay.h"
#include "support/servers.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MongoBackend;
using test::MongoClient;
using test::MongoServer;
using test::RecordingRelay;
using test::StoredLogin;

TimePoint atNanos(int64_t ns) {
  return TimePoint(std::chrono::nanoseconds(ns));
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the stored form, written out by hand from the BSON format -------------

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string le64(int64_t v) {
  std::string s(8, '\0');
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return s;
}

std::string stringElement(const std::string& key, const std::string& value) {
  return "\x02" + key + std::string(1, '\0') + le32(static_cast<uint32_t>(value.size() + 1)) +
         value + std::string(1, '\0');
}

std::string dateElement(const std::string& key, int64_t ms) {
  return "\x09" + key + std::string(1, '\0') + le64(ms);
}

// The five elements in order, without the length and the closing zero.
std::string expectedElements(const MongoLogin& m, int64_t dateMs, int64_t insertMs) {
  return stringElement("user", m.User) + stringElement("protocol", m.Protocol) +
         stringElement("ip", m.Ip) + dateElement("date", dateMs) + dateElement("insert", insertMs);
}

// The stored document's elements after the server's leading _id.
std::string elementsAfterId(const std::string& raw) {
  const std::string idHead = std::string("\x07_id") + std::string(1, '\0');
  if (raw.size() < 4 + idHead.size() + 12 + 1 || raw.compare(4, idHead.size(), idHead) != 0) {
    ADD_FAILURE() << "stored document does not start with an ObjectId _id";
    return "";
  }
  return raw.substr(4 + idHead.size() + 12, raw.size() - 4 - idHead.size() - 12 - 1);
}

TEST(MongoDial, NoServerFailsAfterTheDialLimit) {
  const std::string uri = "mongodb://bob:secret@127.0.0.1:" + std::to_string(test::freePort());
  auto start = Clock::now();
  std::shared_ptr<MongoHandle> h;
  Error e = MongoHandle::dial(uri, &h);
  double took = secondsSince(start);
  ASSERT_FALSE(e.ok());
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 13.0);
  EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
}

TEST(MongoDatabase, Choice) {
  struct Case {
    std::string database, fromAddress, want;
  };
  const Case cases[] = {
      {"lastlogin", "", "lastlogin"},
      {"", "mail", "mail"},
      {"lastlogin", "mail", "lastlogin"},
      {"", "", "test"},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseDatabase(c.database, c.fromAddress), c.want);
}

// Runs the run driver's MongoDB step in a child process; gives its exit status
// and what it logged.
int connectInChild(const std::string& uri, std::string* logged) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    setLogFd(pipeFds[1]);
    Dbs d;
    d.MongoUri = uri;
    std::shared_ptr<MongoHandle> mdb;
    Collection ll;
    const Error e = openMongo(d, "1703", &mdb, &ll);
    _exit(e.ok() ? 0 : e.code());
  }
  close(pipeFds[1]);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) logged->append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MongoConnect, RefusedAddressLogsAndExitsWith253AtOnce) {
  std::string logged;
  auto start = Clock::now();
  int status = connectInChild("mongodb://bob:secret@127.0.0.1:27018/?foo=bar", &logged);
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_EQ(status, 253);
  // "2024/05/03 10:11:12 Mongodb connect Error:  <error>\n"
  ASSERT_GT(logged.size(), 20u);
  EXPECT_EQ(logged.substr(19, 26), " Mongodb connect Error:  m") << logged;
  EXPECT_EQ(logged.back(), '\n');
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

// ---- authentication, with PostgreSQL checking the password -----------------

// The databases that the saslStart commands in the bytes a client sent
// name, in order.
std::vector<std::string> saslStartDatabases(const std::string& sent) {
  const std::string command = std::string("\x10saslStart") + std::string(1, '\0');
  const std::string db = std::string("\x02$db") + std::string(1, '\0');
  std::vector<std::string> out;
  for (size_t at = sent.find(command); at != std::string::npos; at = sent.find(command, at + 1)) {
    size_t d = sent.find(db, at);
    if (d == std::string::npos || d + db.size() + 4 > sent.size()) break;
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) {
      len = len << 8 | static_cast<unsigned char>(sent[d + db.size() + static_cast<size_t>(i)]);
    }
    out.push_back(sent.substr(d + db.size() + 4, len > 0 ? len - 1 : 0));
  }
  return out;
}

// FerretDB on PostgreSQL without credentials of its own: a client gets in
// only with a role and password that PostgreSQL accepts.
class MongoAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MongoServer(test::MongoSetup{MongoBackend::PostgreSQL, true, {}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string credentials(const std::string& password) {
    return std::string(test::PostgresServer::kOwner) + ":" + password + "@";
  }

  static inline MongoServer* server_ = nullptr;
};

TEST_F(MongoAuth, PlainCredentialsGoToAuthSourceElseTheAddressDatabaseElseAdmin) {
  struct Case {
    std::string rest, want;
  };
  const Case cases[] = {
      {"/mail?authMechanism=PLAIN&authSource=users", "users"},
      {"/mail?authMechanism=PLAIN", "mail"},
      {"/?authMechanism=PLAIN", "admin"},
      {"?authMechanism=plain&authSource=$external", "$external"},
      {"/mail?authmechanism=PLAIN&authsource=users", "users"},
  };
  const std::string password = server_->postgres()->password();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    RecordingRelay relay(server_->port());
    const std::string uri = "mongodb://" + credentials(password) +
                            "127.0.0.1:" + relay.uri().substr(relay.uri().rfind(':') + 1) + c.rest;
    std::shared_ptr<MongoHandle> h;
    Error e = MongoHandle::dial(uri, &h);
    ASSERT_TRUE(e.ok()) << e.message();
    const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(0), atNanos(0)};
    e = h->insert(h->collection("lastlogin", "lastlogin_1703"), login);
    EXPECT_TRUE(e.ok()) << e.message();
    h->close();
    // The dial's connection and the insert's each authenticated, both
    // against the same database.
    EXPECT_EQ(saslStartDatabases(relay.sent()), (std::vector<std::string>{c.want, c.want}));
  }
  MongoClient audit(server_->auditUri());
  EXPECT_EQ(audit.find("lastlogin", "lastlogin_1703").size(), std::size(cases));
  audit.drop("lastlogin");
}

TEST_F(MongoAuth, WrongPasswordOrNoneFailsTheDial) {
  const std::string wrong = "not-the-owner's-password";
  const std::string uris[] = {
      "mongodb://" + credentials(wrong) + "127.0.0.1:" + std::to_string(server_->port()) +
          "/?authMechanism=PLAIN",
      server_->uri(),
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    std::shared_ptr<MongoHandle> h;
    Error e = MongoHandle::dial(uri, &h);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find("password authentication failed"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(wrong), std::string::npos) << e.message();
    EXPECT_EQ(h, nullptr);
  }
}

// ---- against FerretDB ------------------------------------------------------

// Every test here runs on each storage handler of FerretDB. The server of a
// handler is started once for the program and shared: each test starts with
// it running and without the databases the tests use.
class MongoTest : public ::testing::TestWithParam<MongoBackend> {
 protected:
  static void TearDownTestSuite() { servers_.clear(); }

  void SetUp() override {
    std::unique_ptr<MongoServer>& s = servers_[GetParam()];
    if (!s) s = std::make_unique<MongoServer>(GetParam());
    server_ = s.get();
    // A test that took the server away may have failed before it brought it
    // back.
    server_->start();
    audit_ = std::make_unique<MongoClient>(server_->uri());
    for (const char* db : {"lastlogin", "test", "mail"}) audit_->drop(db);
  }

  std::shared_ptr<MongoHandle> dial(const std::string& suffix = "") {
    std::shared_ptr<MongoHandle> h;
    Error e = MongoHandle::dial(server_->uri() + suffix, &h);
    EXPECT_TRUE(e.ok()) << e.message();
    return h;
  }

  static inline std::map<MongoBackend, std::unique_ptr<MongoServer>> servers_;
  MongoServer* server_ = nullptr;
  std::unique_ptr<MongoClient> audit_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MongoTest, test::kBackends, test::backendTestName);

TEST_P(MongoTest, ConnectChoosesTheDatabaseOfTheCurrentMonth) {
  struct Case {
    std::string path, database, want;
  };
  const Case cases[] = {
      {"", "", "test"},
      {"/mail", "", "mail"},
      {"/mail", "lastlogin", "lastlogin"},
      {"", "lastlogin", "lastlogin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.database);
    Dbs d;
    d.MongoUri = server_->uri() + c.path;
    d.Database = c.database;
    std::shared_ptr<MongoHandle> mdb;
    Collection ll;
    ASSERT_TRUE(d.connectMongo("1703", &mdb, &ll).ok());
    ASSERT_TRUE(mdb);
    EXPECT_EQ(ll.database, c.want);
    EXPECT_EQ(ll.name, "lastlogin_1703");
    EXPECT_EQ(ll.fullName, c.want + ".lastlogin_1703");
    EXPECT_EQ(ll.handle, mdb.get());
  }
  // Making collection handles sent nothing: no database was created.
  EXPECT_TRUE(audit_->collections("test").empty());
  EXPECT_TRUE(audit_->collections("mail").empty());
}

TEST_P(MongoTest, StoredDocumentIsExactlyTheFiveElements) {
  struct Case {
    MongoLogin login;
    int64_t dateMs, insertMs;
  };
  const Case cases[] = {
      {{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000), atNanos(1714723872'123456789)},
       1489579200000,
       1714723872123},
      {{"alice", "", "", atNanos(1489579200'000000000), atNanos(1714723872'999999999)},
       1489579200000,
       1714723872999},
      {{"zero", "pop3", "::1", atNanos(0), atNanos(1)}, 0, 0},
      {{"early", "imap", "1.2.3.4", atNanos(-86400'000000000), atNanos(-1)}, -86400000, -1},
      {{"jürgen@example.org", "imaps", "2001", atNanos(1'000000000), atNanos(1'000999999)},
       1000,
       1000},
  };
  auto h = dial();
  ASSERT_TRUE(h);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login.User);
    const std::string name = "lastlogin_" + std::to_string(n++);
    Error e = h->insert(h->collection("lastlogin", name), c.login);
    ASSERT_TRUE(e.ok()) << e.message();
    std::vector<StoredLogin> docs = audit_->find("lastlogin", name);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].keys,
              (std::vector<std::string>{"_id", "user", "protocol", "ip", "date", "insert"}));
    EXPECT_EQ(elementsAfterId(docs[0].raw), expectedElements(c.login, c.dateMs, c.insertMs));
    EXPECT_EQ(docs[0].dateMs, c.dateMs);
    EXPECT_EQ(docs[0].insertMs, c.insertMs);
  }
}

TEST_P(MongoTest, InsertSendsTheDocumentAsGiven) {
  RecordingRelay relay(server_->port());
  std::shared_ptr<MongoHandle> h;
  ASSERT_TRUE(MongoHandle::dial(relay.uri(), &h).ok());
  struct Case {
    MongoLogin login;
    int64_t dateMs, insertMs;
    // FerretDB on PostgreSQL keeps documents as jsonb, which holds no NUL
    // character: the server refuses such a document (a failed store), but
    // it went out as given all the same.
    bool storedOnPostgres;
  };
  const Case cases[] = {
      {{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000), atNanos(1714723872'123456789)},
       1489579200000,
       1714723872123,
       true},
      // Redis gives bytes, not checked text: they go out unchanged.
      {{std::string("raw\xff\xfe\0x", 7), std::string("\xc3", 1), "", atNanos(0), atNanos(-1)},
       0,
       -1,
       false},
      {{"raw\xff\xfe", std::string("\xc3", 1), "", atNanos(0), atNanos(-1)}, 0, -1, true},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login.User);
    Error e = h->insert(h->collection("lastlogin", "lastlogin_1703"), c.login);
    const bool wantStored = GetParam() == MongoBackend::SQLite || c.storedOnPostgres;
    EXPECT_EQ(e.ok(), wantStored) << e.message();
    stored += e.ok() ? 1 : 0;
    std::string elements = expectedElements(c.login, c.dateMs, c.insertMs);
    // The whole document, length and closing zero included: nothing else,
    // no _id, travels inside it.
    std::string document =
        le32(static_cast<uint32_t>(4 + elements.size() + 1)) + elements + std::string(1, '\0');
    EXPECT_NE(relay.sent().find(document), std::string::npos) << "document not sent as given";
  }
  EXPECT_EQ(relay.sent().find(std::string("\x07_id") + std::string(1, '\0')), std::string::npos);
  std::vector<StoredLogin> docs = audit_->find("lastlogin", "lastlogin_1703");
  EXPECT_EQ(docs.size(), stored);
  h->close();
}

TEST_P(MongoTest, EqualDocumentsAreBothStored) {
  auto h = dial();
  ASSERT_TRUE(h);
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000),
                         atNanos(1714723872'000000000)};
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  ASSERT_TRUE(h->insert(c, login).ok());
  ASSERT_TRUE(h->insert(c, login).ok());
  std::vector<StoredLogin> docs = audit_->find("lastlogin", "lastlogin_1703");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(elementsAfterId(docs[0].raw), elementsAfterId(docs[1].raw));
  EXPECT_NE(docs[0].raw, docs[1].raw) << "both documents got the same _id";
}

TEST_P(MongoTest, ServerRejectionFailsOnlyThatInsert) {
  auto h = dial();
  ASSERT_TRUE(h);
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000),
                         atNanos(1714723872'000000000)};
  Error rejected = h->insert(h->collection("lastlogin", "bad$name"), login);
  ASSERT_FALSE(rejected.ok()) << "the server took an invalid collection name";
  EXPECT_NE(rejected.code(), kMongoLost);
  EXPECT_NE(rejected.code(), kMongoDuplicate);
  EXPECT_FALSE(rejected.message().empty());
  EXPECT_TRUE(h->insert(h->collection("lastlogin", "lastlogin_1703"), login).ok());
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 1u);
}

TEST_P(MongoTest, ConcurrentInsertsFromManyThreads) {
  auto h = dial();
  ASSERT_TRUE(h);
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  constexpr int kThreads = 16;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        MongoLogin m{"user" + std::to_string(t) + "_" + std::to_string(i), "imap", "10.0.0.1",
                     atNanos(1489579200'000000000), nowTime()};
        if (!h->insert(c, m).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> users;
  for (const StoredLogin& s : audit_->find("lastlogin", "lastlogin_1703")) users.insert(s.user);
  EXPECT_EQ(users.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_P(MongoTest, LostServerFailsEveryLaterInsertWithTheSameError) {
  auto h = dial();
  ASSERT_TRUE(h);
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000),
                         atNanos(1714723872'000000000)};
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  ASSERT_TRUE(h->insert(c, login).ok());

  server_->stop();
  auto lostAt = Clock::now();
  Error first = h->insert(c, login);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.code(), kMongoLost) << first.message();
  EXPECT_LT(secondsSince(lostAt), 5.0) << "the lost connection was noticed only late";

  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(h->insert(c, login).message(), first.message());
    EXPECT_LT(secondsSince(start), 0.1);
  }

  server_->start();
  EXPECT_EQ(h->insert(c, login).message(), first.message()) << "the handle reconnected";
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 1u);
}

// The server restarted between two inserts: the connection the first one
// used is gone, and the second is tried once more on a fresh client.
TEST_P(MongoTest, OneLostConnectionIsTriedOnceMoreOnAFreshClient) {
  auto h = dial();
  ASSERT_TRUE(h);
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000),
                         atNanos(1714723872'000000000)};
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  ASSERT_TRUE(h->insert(c, login).ok());
  server_->stop();
  server_->start();
  const Error e = h->insert(c, login);
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(h->insert(c, login).ok());
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 3u);
}

// This process runs out of descriptors while the handle connects: that insert
// fails, but no server was lost, so the handle does not fail for the run and
// the next insert, with descriptors free again, is stored.
TEST_P(MongoTest, NoDescriptorLeftFailsOnlyThatInsert) {
  auto h = dial();
  ASSERT_TRUE(h);
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(1489579200'000000000),
                         atNanos(1714723872'000000000)};
  const Collection c = h->collection("lastlogin", "lastlogin_1703");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    held.push_back(fd);
  }
  const int openErrno = errno;
  Error starved = h->insert(c, login);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(openErrno, EMFILE);
  EXPECT_FALSE(starved.ok()) << "an insert without a descriptor to connect with succeeded";

  Error after = h->insert(c, login);
  EXPECT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), !after.ok() ? 0u : 1u);
}

TEST_P(MongoTest, ClosedHandleRefusesInserts) {
  auto h = dial();
  ASSERT_TRUE(h);
  h->close();
  const MongoLogin login{"bob", "imap", "10.0.0.1", atNanos(0), atNanos(0)};
  EXPECT_FALSE(h->insert(h->collection("lastlogin", "lastlogin_1703"), login).ok());
  EXPECT_TRUE(audit_->collections("lastlogin").empty());
}

}  // namespace
}  // namespace vardek
