// Real servers for the tests: each fixture starts its server in a temporary
// folder on a free loopback port, waits until it answers, and stops it (and
// removes the folder) when destroyed, also when a test fails. A server that
// cannot start fails the test (never skips). stop() and start() may be called
// again to take the server away in the middle of a test and bring it back on
// the same port with the same data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vardek::test {

// A free TCP port on 127.0.0.1 at the moment of the call.
int freePort();

class RedisServer {
 public:
  RedisServer();  // starts it; ADD_FAILURE()s and aborts the test on failure
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void stop();
  void start();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

// A plain synchronous client for seeding and auditing Redis in tests.
class RedisClient {
 public:
  explicit RedisClient(const std::string& address);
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

class MongoServer {  // FerretDB with its SQLite handler
 public:
  MongoServer();
  ~MongoServer();
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;

  void stop();
  void start();
  int port() const { return port_; }
  std::string uri() const;  // "mongodb://127.0.0.1:<port>"

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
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

 private:
  void* client_ = nullptr;
};

}  // namespace vardek::test
