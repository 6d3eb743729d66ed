// Whole runs against FerretDB's TLS listener, which asks every client for a
// certificate signed by the test CA. A verified connection (CA, host name and
// client certificate all right) stores the documents; an unknown CA, a wrong
// host name and a missing client certificate each end the start with 253 and
// a log line that says which. The driver's meaning of the other options
// holds: ssl is tls, tlsAllowInvalidHostnames and tlsInsecure relax the
// checks, and a key file's password opens an encrypted key without showing
// anywhere.
#include <memory>

#include "support/certificates.h"
#include "support/e2e.h"

namespace vardek {
namespace {

using test::Certificates;
using test::Home;
using test::MongoServer;
using test::Result;

class TlsRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    redis_ = new test::RedisServer();
    test::MongoSetup setup;
    setup.tls = {certs_->serverCert(), certs_->serverKey(), certs_->ca()};
    mongo_ = new MongoServer(setup);
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete redis_;
    delete certs_;
  }

  static inline Certificates* certs_ = nullptr;
  static inline test::RedisServer* redis_ = nullptr;
  static inline MongoServer* mongo_ = nullptr;
};

TEST_F(TlsRun, VerifiedConnectionsStoreAndEveryFailureSaysWhich) {
  struct Case {
    std::string name;
    std::string host;     // "localhost" is the server certificate's name; may hold credentials
    std::string options;  // after "?"
    int status;
    std::string says;  // in the log line of a failed start
  };
  const std::string ca = "tlsCAFile=" + certs_->ca();
  const std::string client = "&tlsCertificateKeyFile=" + certs_->client();
  const std::string encrypted = "&tlsCertificateKeyFile=" + certs_->clientEncrypted() +
                                "&tlsCertificateKeyFilePassword=" + Certificates::kKeyPassword;
  const Case cases[] = {
      {"verified", "localhost", "tls=true&" + ca + client, 0, ""},
      {"ssl is tls", "localhost", "ssl=true&" + ca + client, 0, ""},
      {"a TLS option alone turns TLS on", "localhost", ca + client, 0, ""},
      {"PLAIN credentials over TLS", "vardek:pw@localhost",
       "authMechanism=PLAIN&tls=true&" + ca + client, 0, ""},
      {"encrypted key", "localhost", "tls=true&" + ca + encrypted, 0, ""},
      {"host name not checked", "127.0.0.1",
       "tls=true&" + ca + client + "&tlsAllowInvalidHostnames=true", 0, ""},
      {"nothing checked", "127.0.0.1",
       "tls=true&tlsCAFile=" + certs_->otherCa() + client + "&tlsInsecure=true", 0, ""},
      {"unknown CA", "localhost", "tls=true&tlsCAFile=" + certs_->otherCa() + client, 253,
       "certificate verify failed (20): unable to get local issuer certificate"},
      {"system CAs only", "localhost", "tls=true" + client, 253,
       "unable to get local issuer certificate"},
      {"wrong host name", "127.0.0.1", "tls=true&" + ca + encrypted, 253,
       "certificate verify failed (64): IP address mismatch"},
      // The refusal comes from TLS, not from the credentials.
      {"PLAIN credentials, unknown CA", "vardek:pw@localhost",
       "authMechanism=PLAIN&tls=true&tlsCAFile=" + certs_->otherCa() + client, 253,
       "Mongodb connect Error:  No suitable servers found: `serverselectiontimeoutms` timed out: "
       "[TLS handshake failed: certificate verify failed (20)"},
      {"no client certificate", "localhost", "tls=true&" + ca, 253,
       "no client certificate was offered"},
      {"wrong key password", "localhost",
       "tls=true&" + ca + "&tlsCertificateKeyFile=" + certs_->clientEncrypted() +
           "&tlsCertificateKeyFilePassword=not-" + Certificates::kKeyPassword,
       253, "private key"},
      {"TLS off", "localhost", "tls=false", 253, "hello"},
  };
  const int64_t now = test::nowSeconds() - 60;
  const std::string entry = test::entry("imap", now, "10.0.0.1");
  test::MongoClient audit(mongo_->uri());
  auto command = [](const Home& home, const Case& c) {
    const std::string address =
        "mongodb://" + c.host + ":" + std::to_string(mongo_->tlsPort()) + "/?" + c.options;
    return home.command(
        {"-r", redis_->address(), "-m", address, "-d", "tls", "-H", "testhost", "-D"});
  };
  auto noKeyPassword = [](const Result& r, const std::string& log) {
    const std::string all = r.out + r.err + log;
    EXPECT_EQ(all.find(Certificates::kKeyPassword), std::string::npos) << all;
  };

  // The runs that store, one after the other: each takes the user seeded
  // for it.
  for (const Case& c : cases) {
    if (c.status != 0) continue;
    SCOPED_TRACE(c.name);
    test::RedisClient redis(redis_->address());
    test::seed(redis, "alice", {entry});
    Home home;
    Result r = test::run(command(home, c));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log = home.log();
    EXPECT_EQ(audit.find("tls", "lastlogin_" + test::monthKey(now)).size(), 1u) << log;
    EXPECT_EQ(test::countOf(log, "Mongodb connect Error"), 0u) << log;
    EXPECT_EQ(redis.lrangeAll("alice"), std::vector<std::string>{"head"});
    noKeyPassword(r, log);
    audit.drop("tls");
  }

  // The refused ones side by side: each waits out the dial's limit (in the
  // test build of the program, seconds), and none reaches Redis or MongoDB.
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::unique_ptr<test::Background>> runs;
  std::vector<const Case*> refused;
  for (const Case& c : cases) {
    if (c.status == 0) continue;
    homes.push_back(std::make_unique<Home>(true, true, test::kTestLimitsBinary));
    runs.push_back(std::make_unique<test::Background>(command(*homes.back(), c)));
    refused.push_back(&c);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(refused[i]->name);
    Result r = runs[i]->wait();
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, refused[i]->status) << r.out;
    const std::string log = homes[i]->log();
    EXPECT_EQ(test::countOf(log, " Mongodb connect Error:  "), 1u) << log;
    EXPECT_NE(log.find(refused[i]->says), std::string::npos) << log;
    noKeyPassword(r, log);
  }
  EXPECT_TRUE(audit.collections("tls").empty());
}

}  // namespace
}  // namespace vardek
