// MongoDB access on libmongoc: address validation, the dial with its 10-second
// limit and ping, collection handles, and the acknowledged insert of one
// MongoLogin document.
//
// A MongoHandle is shared by all consumers: insert() may be called from many
// threads at once. Once the connection to the server is lost twice in a row
// for one insert, or a reply takes longer than a minute twice, the handle
// fails every later insert at once with that same error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/mongo_login.h"

namespace vardek {

class MongoHandle;

// Error codes of the insert (Error::code()).
inline constexpr int kMongoLost = 201;       // the server is lost: every later insert fails
inline constexpr int kMongoDuplicate = 202;  // duplicate key: the document is already stored
inline constexpr int kMongoTooLarge = 203;   // larger than the server takes: never sent

// A plain value naming one collection; making one sends nothing.
struct Collection {
  const MongoHandle* handle = nullptr;
  std::string database;
  std::string name;
  std::string fullName;  // database "." name
};

// The parts of a MongoDB address, as the "-m" option accepts them.
struct MongoAddress {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasCredentials = false;
  std::vector<std::string> hosts;  // host:port, port 27017 added when missing
  std::string database;            // from the path; may be empty
  std::vector<std::pair<std::string, std::string>> options;
};

// Validates an address by the accepted forms and option keys; fails at once on
// anything the dial would refuse (unknown key, option without key or value,
// maxPoolSize or wtimeoutMS not an integer, w=0 or w neither majority nor a
// number, journal neither true nor false, a TLS switch - tls, ssl,
// tlsAllowInvalidHostnames, tlsInsecure - that is neither true nor false,
// empty user name, malformed host list).
Error parseMongoAddress(const std::string& uri, MongoAddress* out);

class MongoHandle {
 public:
  // Dials: validates the address, waits up to 10 s for a usable server,
  // authenticates when the address holds credentials and pings it;
  // afterwards replies and server selection get 1 minute each. No error
  // text holds the password or the key file's password.
  static Error dial(const std::string& uri, std::shared_ptr<MongoHandle>* out);

  virtual ~MongoHandle();
  MongoHandle(const MongoHandle&) = delete;
  MongoHandle& operator=(const MongoHandle&) = delete;

  // The database the address names ("" when none).
  const std::string& addressDatabase() const;

  Collection collection(const std::string& database, const std::string& name) const;

  // Inserts one document and waits for the server's acknowledgement, under
  // the address's write concern. A document larger than the server's
  // maximum (from its handshake) is not sent (kMongoTooLarge). A lost
  // connection, or one the driver re-opened without the PLAIN step, gets one
  // more try on a fresh client; when that fails too the server is lost
  // (kMongoLost). A write refused by a unique index is kMongoDuplicate.
  virtual Error insert(const Collection& c, const MongoLogin& doc);
  // The size in bytes of doc's stored form.
  int64_t documentSize(const MongoLogin& doc) const;

  void close();

 protected:
  MongoHandle();  // for fakes in tests

 private:
  struct Impl;  // the handle's state; defined in mongo.cpp
  std::unique_ptr<Impl> impl_;
};

// Removes the driver's shared-memory statistics file of this process
// (/dev/shm/mongoc-<pid>), which the library creates as it loads. Call it
// first thing in main, before any way out of the process.
void dropDriverCounters();

// The database of the current month's collection: database if not empty,
// else the address's, else "test".
std::string chooseDatabase(const std::string& database, const std::string& addressDatabase);

}  // namespace vardek
