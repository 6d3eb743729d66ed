// Whole runs against redis-server speaking TLS alone (--port 0, --tls-port),
// once without and once with client certificates (tls-auth-clients yes). A
// verified link (the test CA, the certificate's host name, the client
// certificate where asked) carries the run: every entry is stored and leaves
// its list. Each cause of a refused dial ends the start with 254 and a log
// line naming the reason OpenSSL gives, within the connect limit of the test
// build. A relay between the program and the TLS port sees neither the
// password nor an entry.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/cluster.h"
#include "support/e2e.h"
#include "support/recording_relay.h"

namespace vardek {
namespace {

using test::Certificates;
using test::Home;
using test::MongoServer;
using test::Result;
using test::TlsRedisServer;

constexpr const char* kPassword = "tls-Redis:pass@word";

class RedisTlsRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    const std::vector<std::string> auth = {"--requirepass", kPassword};
    open_ =
        new TlsRedisServer(certs_->serverCert(), certs_->serverKey(), certs_->ca(), false, auth);
    clientAuth_ =
        new TlsRedisServer(certs_->serverCert(), certs_->serverKey(), certs_->ca(), true, auth);
    expired_ = new TlsRedisServer(certs_->expiredServerCert(), certs_->serverKey(), certs_->ca(),
                                  false, auth);
    plain_ = new test::RedisServer({"--requirepass", kPassword});
    mongo_ = new MongoServer();
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete plain_;
    delete expired_;
    delete clientAuth_;
    delete open_;
    delete certs_;
  }

  static std::string tlsAddress(const std::string& host, int port, const std::string& query) {
    return "rediss://:" + test::percentEscape(kPassword) + "@" + host + ":" + std::to_string(port) +
           (query.empty() ? "" : "?" + query);
  }
  static test::Command command(const Home& home, const std::string& redis, const std::string& db) {
    return home.command({"-r", redis, "-m", mongo_->uri(), "-d", db, "-H", "testhost", "-D"});
  }
  static std::string caQuery() { return "tlsCAFile=" + certs_->ca(); }
  static std::string clientQuery() {
    return caQuery() + "&tlsCertificateKeyFile=" + certs_->client();
  }

  // A whole run through redis (its server seeded through socket): every
  // entry of every user stored, every list back to its head.
  static void wholeRun(const std::string& redis, const std::string& socket, const std::string& db) {
    test::RedisClient seeding(socket, kPassword);
    const int64_t now = test::nowSeconds() - 60;
    std::map<std::string, std::vector<std::string>> seeded;
    for (int u = 0; u < 5; ++u) {
      const std::string user = "user" + std::to_string(u);
      for (int i = 0; i <= u; ++i) {
        seeded[user].push_back(test::entry("imap", now - i, "10.0.0." + std::to_string(i + 1)));
      }
      test::seed(seeding, user, seeded[user]);
    }
    Home home;
    Result r = test::run(command(home, redis, db));
    ASSERT_EQ(r.startError, "");
    const std::string log = home.log();
    EXPECT_EQ(r.status, 0) << r.out << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    test::MongoClient audit(mongo_->uri());
    std::map<std::string, std::vector<std::string>> stored;
    for (const test::StoredLogin& d : audit.find(db, "lastlogin_" + test::monthKey(now))) {
      stored[d.user].push_back(d.ip);
    }
    for (const auto& [user, entries] : seeded) {
      SCOPED_TRACE(user);
      std::vector<std::string> ips;
      for (size_t i = 0; i < entries.size(); ++i) ips.push_back("10.0.0." + std::to_string(i + 1));
      std::sort(stored[user].begin(), stored[user].end());
      EXPECT_EQ(stored[user], ips);
      EXPECT_EQ(seeding.lrangeAll(user), std::vector<std::string>{test::kHead});
    }
    audit.drop(db);
  }

  static inline Certificates* certs_ = nullptr;
  static inline TlsRedisServer* open_ = nullptr;
  static inline TlsRedisServer* clientAuth_ = nullptr;
  static inline TlsRedisServer* expired_ = nullptr;
  static inline test::RedisServer* plain_ = nullptr;
  static inline MongoServer* mongo_ = nullptr;
};

TEST_F(RedisTlsRun, AVerifiedLinkCarriesTheWholeRun) {
  wholeRun(tlsAddress("localhost", open_->port(), caQuery()), open_->socket(), "tls_open");
}

TEST_F(RedisTlsRun, AClientCertificateIsShownWhereTheServerAsksForOne) {
  wholeRun(tlsAddress("localhost", clientAuth_->port(), clientQuery()), clientAuth_->socket(),
           "tls_client");
}

TEST_F(RedisTlsRun, TheHostNameGoesUncheckedOnlyWhenAsked) {
  wholeRun(tlsAddress("127.0.0.1", open_->port(), caQuery() + "&tlsAllowInvalidHostnames=true"),
           open_->socket(), "tls_any_name");
}

TEST_F(RedisTlsRun, EachRefusedDialSaysWhy) {
  struct Case {
    std::string name;
    std::string address;
    std::string says;  // in the log
  };
  const std::string pw = test::percentEscape(kPassword);
  const Case cases[] = {
      {"unknown CA", tlsAddress("localhost", open_->port(), "tlsCAFile=" + certs_->otherCa()),
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"system CAs only", tlsAddress("localhost", open_->port(), ""),
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"wrong host name", tlsAddress("127.0.0.1", open_->port(), caQuery()),
       "certificate verify failed: IP address mismatch"},
      {"expired certificate", tlsAddress("localhost", expired_->port(), caQuery()),
       "certificate verify failed: certificate has expired"},
      // With TLS 1.3 the refusal comes after the handshake, as its alert
      // or as a reset, so the link names what was missing.
      {"no client certificate", tlsAddress("localhost", clientAuth_->port(), caQuery()),
       "(the server asked for a client certificate: give one with tlsCertificateKeyFile)"},
      {"a plain server at a TLS address", tlsAddress("localhost", plain_->port(), caQuery()),
       "no TLS handshake within the connect limit (a plain Redis port never answers one)"},
      {"a TLS server at a plain address",
       "redis://:" + pw + "@localhost:" + std::to_string(open_->port()), "TLS"},
      {"a missing CA file", tlsAddress("localhost", open_->port(), "tlsCAFile=/nonexistent.pem"),
       "CA file /nonexistent.pem"},
  };
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::unique_ptr<test::Background>> runs;
  for (const Case& c : cases) {
    homes.push_back(std::make_unique<Home>(true, true, test::kTestLimitsBinary));
    runs.push_back(
        std::make_unique<test::Background>(command(*homes.back(), c.address, "refused")));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Result r = runs[i]->wait();
    ASSERT_EQ(r.startError, "");
    const std::string log = homes[i]->log();
    EXPECT_EQ(r.status, 254) << r.out << log;
    EXPECT_NE(log.find(cases[i].says), std::string::npos) << log;
    EXPECT_EQ((r.out + r.err + log).find(kPassword), std::string::npos);
  }
  test::MongoClient audit(mongo_->uri());
  EXPECT_TRUE(audit.collections("refused").empty());
}

// -check's Redis line names the protocol and the peer as verified, or the
// reason of a refused dial with the status a run would end with.
TEST_F(RedisTlsRun, CheckNamesTheSessionOrWhyNot) {
  struct Case {
    std::string name, host;
    const TlsRedisServer* server;
    std::string query;
    int status;
    std::string says;  // after "redis <address masked>: "
  };
  const std::string ok =
      "ok, TLSv1.3, peer localhost verified, llindex holds 1 user, "
      "commands allowed\n";
  const Case cases[] = {
      {"verified", "localhost", open_, caQuery(), 0, ok},
      {"client certificate", "localhost", clientAuth_, clientQuery(), 0, ok},
      {"host name unchecked", "127.0.0.1", open_, caQuery() + "&tlsAllowInvalidHostnames=true", 0,
       "ok, TLSv1.3, peer certificate verified, host name not checked, llindex holds 1 user, "
       "commands allowed\n"},
      {"wrong host name", "127.0.0.1", open_, caQuery(), 254,
       "dial tls 127.0.0.1:" + std::to_string(open_->port()) +
           ": certificate verify failed: IP address mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisClient seeding(c.server->socket(), kPassword);
    test::seed(seeding, "carol", {test::entry("imap", test::nowSeconds(), "10.0.0.9")});
    Home home;
    const std::string address = tlsAddress(c.host, c.server->port(), c.query);
    Result r = test::run(home.command(
        {"-r", address, "-m", mongo_->uri(), "-d", "tls_check", "-H", "testhost", "-check"}));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string shown = "redis rediss://:xxxxx@" + address.substr(address.rfind('@') + 1);
    EXPECT_NE(r.out.find(shown + ": " + c.says), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
    seeding.cmd({"DEL", "carol"});
    seeding.cmd({"SREM", "llindex", "carol"});
  }
}

// The bytes between the program and a TLS Redis, both ways: neither the
// password nor any part of an entry crosses in the clear.
TEST_F(RedisTlsRun, TheWireHoldsNeitherThePasswordNorAnEntry) {
  test::RecordingRelay relay(open_->port());
  const std::string relayed =
      tlsAddress("localhost", std::stoi(relay.uri().substr(relay.uri().rfind(':') + 1)), caQuery());
  wholeRun(relayed, open_->socket(), "tls_wire");
  const std::string wire = relay.sent() + relay.received();
  ASSERT_GT(relay.sent().size(), 0u);
  ASSERT_GT(relay.received().size(), 0u);
  for (const std::string& secret :
       {std::string(kPassword), std::string("10.0.0."), std::string("imap"), std::string("user0"),
        std::string("AUTH"), std::string("llindex")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(wire.find(secret), std::string::npos);
  }
}

// A master and a replica replicating over TLS, three sentinels over TLS that
// watch them: a whole run through rediss-sentinel:// asks the sentinels over
// TLS, dials the master they name over TLS, verified as "localhost", and
// its writes wait for the replica (WAIT) as through a plain sentinel
// address. A plain redis-sentinel:// address reaches no sentinel.
TEST_F(RedisTlsRun, SentinelsOverTlsNameAMasterReachedOverTls) {
  const std::vector<std::string> data = {"--requirepass", kPassword,           "--masterauth",
                                         kPassword,       "--tls-replication", "yes"};
  TlsRedisServer master(certs_->serverCert(), certs_->serverKey(), certs_->ca(), false, data);
  std::vector<std::string> replicaArgs = data;
  replicaArgs.insert(replicaArgs.end(),
                     {"--replicaof", "localhost", std::to_string(master.port())});
  TlsRedisServer replica(certs_->serverCert(), certs_->serverKey(), certs_->ca(), false,
                         replicaArgs);
  test::RedisClient masterAudit(master.socket(), kPassword);
  for (int i = 0; i < 300 && masterAudit.cmd({"INFO", "replication"}).find("state=online") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(masterAudit.cmd({"INFO", "replication"}).find("state=online"), std::string::npos);
  std::vector<std::unique_ptr<test::TlsSentinel>> sentinels;
  std::string list;
  for (int i = 0; i < 3; ++i) {
    sentinels.push_back(std::make_unique<test::TlsSentinel>(
        certs_->serverCert(), certs_->serverKey(), certs_->ca(), master.port(), kPassword));
    list += (i == 0 ? "" : ",") + std::string("localhost:") + std::to_string(sentinels[i]->port());
  }
  const std::string tail = "@" + list + "?master=" + test::TlsSentinel::kName + "&" + caQuery();
  wholeRun("rediss-sentinel://:" + test::percentEscape(kPassword) + tail, master.socket(),
           "tls_sentinel");
  test::RedisClient replicaAudit(replica.socket(), kPassword);
  EXPECT_EQ(replicaAudit.cmd({"SCARD", "llindex"}), "0");
  EXPECT_EQ(replicaAudit.cmd({"EXISTS", "user4"}), "1");

  Home home;
  Result r = test::run(command(home,
                               "redis-sentinel://:" + test::percentEscape(kPassword) + "@" + list +
                                   "?master=" + test::TlsSentinel::kName,
                               "tls_sentinel_plain"));
  EXPECT_EQ(r.status, 254) << r.out << home.log();
  EXPECT_NE(home.log().find("no sentinel named the master"), std::string::npos) << home.log();
}

// A 3-master cluster with tls-cluster yes: a whole run through
// rediss-cluster:// reads the slot map over TLS, which names the nodes' TLS
// ports, and every node's link is TLS, verified as "localhost". The fixture
// seeds and audits through the plain ports.
TEST_F(RedisTlsRun, AClusterOverTlsCarriesTheWholeRun) {
  test::RedisClusterServers cluster({"--requirepass", kPassword},
                                    {certs_->serverCert(), certs_->serverKey(), certs_->ca()});
  test::ClusterClient seeding(cluster, kPassword);
  const int64_t now = test::nowSeconds() - 60;
  std::map<std::string, size_t> seeded;
  for (int u = 0; u < 12; ++u) {
    const std::string user = "user" + std::to_string(u);
    std::vector<std::string> push = {"RPUSH", user, test::kHead};
    for (int i = 0; i <= u % 3; ++i) {
      push.push_back(test::entry("imap", now - i, "10.0.0." + std::to_string(i + 1)));
    }
    seeded[user] = push.size() - 3;
    ASSERT_EQ(seeding.cmd(push), std::to_string(push.size() - 2));
    ASSERT_EQ(seeding.cmd({"SADD", "llindex", user}), "1");
  }
  Home home;
  const std::string address = cluster.tlsAddress(":" + test::percentEscape(kPassword), caQuery());
  Result r = test::run(command(home, address, "tls_cluster"));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0) << r.out << home.log();
  EXPECT_EQ(home.log().find(kPassword), std::string::npos);
  test::MongoClient audit(mongo_->uri());
  std::map<std::string, size_t> stored;
  for (const test::StoredLogin& d : audit.find("tls_cluster", "lastlogin_" + test::monthKey(now))) {
    ++stored[d.user];
  }
  EXPECT_EQ(stored, seeded);
  for (const auto& [user, n] : seeded) {
    EXPECT_EQ(seeding.cmd({"LLEN", user}), "1") << user;
  }
  audit.drop("tls_cluster");
}

}  // namespace
}  // namespace vardek
