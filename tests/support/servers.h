// Real servers for the tests: each fixture starts its server in a temporary
// folder on a free loopback port, waits until it answers, and stops it (and
// removes the folder) when destroyed, also when a test fails. A server that
// cannot start fails the test (never skips). stop() and start() may be called
// again to take the server away in the middle of a test and bring it back on
// the same port with the same data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vardek::test {

// A free TCP port on 127.0.0.1 at the moment of the call.
int freePort();

// in with every byte but ASCII letters, digits and those in keep written as
// %XX (upper-case hex); by default keep is the rest of a URL's unreserved
// characters.
std::string percentEscape(const std::string& in, std::string_view keep = "-_.~");

class RedisServer {
 public:
  // Starts it, with extra arguments of redis-server (for example
  // {"--requirepass", "pw"}, or an ACL user with {"--user", "name", "on", ">pw",
  // ...}, each rule an argument of its own);
  // ADD_FAILURE()s and aborts the test on failure.
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void stop();
  void start() { start({}); }
  // With more arguments after those it was made with: a role it took
  // since it was made ({"--replicaof", "no", "one"} for a replica that a
  // failover promoted), as a configuration file rewritten would keep.
  void start(const std::vector<std::string>& more);
  int port() const { return port_; }
  int pid() const { return pid_; }  // of redis-server, -1 while stopped
  std::string address() const;      // "127.0.0.1:<port>"

 private:
  std::vector<std::string> extra_;
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

// redis-server speaking TLS alone on TCP (--port 0 --tls-port), with the
// certificate and key given and the test CA for the clients' certificates,
// which it asks for with clientsAuthenticate (tls-auth-clients yes). The
// tests seed and audit it over a Unix socket in its folder (socket()), which
// RedisClient takes as its address.
class TlsRedisServer {
 public:
  TlsRedisServer(const std::string& cert, const std::string& key, const std::string& ca,
                 bool clientsAuthenticate, std::vector<std::string> extra = {});
  ~TlsRedisServer();
  TlsRedisServer(const TlsRedisServer&) = delete;
  TlsRedisServer& operator=(const TlsRedisServer&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string socket() const { return dir_ + "/redis.sock"; }

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

// A sentinel speaking TLS alone (tls-replication yes towards the data
// servers), watching the master kName at localhost:masterPort with quorum 2
// and the data servers' password. Host names are resolved and announced, so
// it names the master as "localhost", the name the test certificate holds.
// Seeded with nothing else; asked over the Unix socket socket() by tests.
class TlsSentinel {
 public:
  static constexpr const char* kName = "vardek-master";

  TlsSentinel(const std::string& cert, const std::string& key, const std::string& ca,
              int masterPort, const std::string& password);
  ~TlsSentinel();
  TlsSentinel(const TlsSentinel&) = delete;
  TlsSentinel& operator=(const TlsSentinel&) = delete;

  int port() const { return port_; }
  std::string socket() const { return dir_ + "/sentinel.sock"; }

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

// A plain synchronous client for seeding and auditing Redis in tests; with a
// password it authenticates first (as user when one is given). An address
// that starts with "/" is a Unix socket's path.
class RedisClient {
 public:
  explicit RedisClient(const std::string& address, const std::string& password = "",
                       const std::string& user = "");
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command; integer replies as decimal text, status/bulk as text,
  // nil as "(nil)", errors as "ERR..." text.
  std::string cmd(const std::vector<std::string>& args);
  std::vector<std::string> list(const std::vector<std::string>& args);  // array reply
  std::vector<std::string> lrangeAll(const std::string& key);
  std::vector<std::string> members(const std::string& set);  // sorted
  int64_t ttl(const std::string& key);

 private:
  void* ctx_ = nullptr;
};

// PostgreSQL 15 in a cluster of its own: initdb in a temporary folder, the
// server on a free loopback port. Local connections (over a socket in that
// folder, used only by sql()) are trusted; TCP connections must give a
// password (scram-sha-256), as a production pg_hba.conf asks. The database
// "ferretdb" belongs to the role kOwner, whose password is password().
// Run as the system user "postgres" when the tests run as root.
class PostgresServer {
 public:
  static constexpr const char* kOwner = "vardek";

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  void stop();
  void start();
  int port() const { return port_; }

  // Runs SQL statements as the superuser; fails the test on an error.
  void sql(const std::string& statements);
  // Gives kOwner a new password (any bytes but NUL).
  void setPassword(const std::string& password);
  const std::string& password() const { return password_; }

  // The address of the database "ferretdb", with credentials when a user is
  // given: "postgres://[user:password@]127.0.0.1:<port>/ferretdb?...".
  std::string url(const std::string& user = "", const std::string& password = "") const;

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
  std::string password_;
};

// The storage handlers of FerretDB that the tests run against.
enum class MongoBackend { SQLite, PostgreSQL };
// "SQLite" or "PostgreSQL", for test names.
std::string backendName(MongoBackend backend);

// Tests on each handler: TEST_P in a fixture with a MongoBackend parameter,
// INSTANTIATE_TEST_SUITE_P(Backends, Fixture, test::kBackends, test::backendTestName).
inline const auto kBackends = ::testing::Values(MongoBackend::SQLite, MongoBackend::PostgreSQL);
inline std::string backendTestName(const ::testing::TestParamInfo<MongoBackend>& info) {
  return backendName(info.param);
}

// Files of FerretDB's TLS listener, in PEM form; ca set means that clients
// must show a certificate signed by it.
struct MongoTls {
  std::string cert, key, ca;
};

// How a FerretDB fixture runs.
struct MongoSetup {
  MongoBackend backend = MongoBackend::SQLite;
  // PostgreSQL only: FerretDB's own address to PostgreSQL carries no
  // credentials, so a client gets in only with a user and password of its
  // own (PLAIN), which PostgreSQL checks. Otherwise the owner's credentials
  // are in it and clients need none.
  bool clientsAuthenticate = false;
  // With cert and key set: a TLS listener beside the plain one.
  MongoTls tls;
};

class MongoServer {  // FerretDB on the handler of its setup
 public:
  MongoServer() : MongoServer(MongoSetup{}) {}
  explicit MongoServer(MongoBackend backend) : MongoServer(MongoSetup{backend, false, {}}) {}
  explicit MongoServer(const MongoSetup& setup);
  ~MongoServer();
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;

  // FerretDB only; PostgreSQL keeps running and keeps the data.
  void stop();
  void start();
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }  // 0 without TLS
  std::string uri() const;                  // "mongodb://127.0.0.1:<port>"
  // With clientsAuthenticate: the owner's credentials and PLAIN, for
  // auditing clients; uri() otherwise.
  std::string auditUri() const;
  PostgresServer* postgres() { return postgres_.get(); }  // null on SQLite

 private:
  MongoSetup setup_;
  int port_ = 0;
  int tlsPort_ = 0;
  int pid_ = -1;
  std::string dir_;
  std::unique_ptr<PostgresServer> postgres_;
};

// One stored login document, as read back.
struct StoredLogin {
  std::string user, protocol, ip;
  int64_t dateMs = 0, insertMs = 0;
  std::vector<std::string> keys;  // element keys in stored order, "_id" included
  std::string raw;                // the whole document's BSON bytes as read back
};

// A plain client for auditing MongoDB in tests.
class MongoClient {
 public:
  explicit MongoClient(const std::string& uri);
  ~MongoClient();
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  std::vector<StoredLogin> find(const std::string& database, const std::string& collection);
  std::vector<std::string> collections(const std::string& database);  // sorted
  void drop(const std::string& database);
  // A unique index over the fields, in order; fails the test when refused.
  void uniqueIndex(const std::string& database, const std::string& collection,
                   const std::vector<std::string>& fields);

 private:
  void* client_ = nullptr;
};

}  // namespace vardek::test
