// MongoDB access on libmongoc: address validation (mongo_address.h), the
// dial with its 10-second limit and ping, collection handles, and the
// acknowledged insert of MongoLogin documents.
//
// A MongoHandle is shared by all consumers: insert() and insertMany() may be
// called from many threads at once. Once the connection to the server is
// lost twice in a row for one command, or a socket step of it (the write,
// the reply's header, its body) takes longer than 10 s on both tries, the
// handle fails every later insert at once with that same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "stores/mongo_address.h"
#include "stores/mongo_login.h"
#include "stores/mongo_uri.h"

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

class MongoHandle {
 public:
  // Dials: validates the address, waits up to dialLimitMs (a run's 10 s
  // unless a test build shortens it) for a usable server, authenticates
  // when the address holds credentials and pings it; afterwards each socket
  // step of a command gets 10 s (an insert with its retry stays within a
  // minute) and server selection 1 minute. No error text holds the password
  // or the key file's password.
  static Error dial(const std::string& uri, std::shared_ptr<MongoHandle>* out,
                    int dialLimitMs = mongo::kDialLimitMs);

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
  // The largest document the server takes (its maxBsonObjectSize, from the
  // handshake at the dial).
  int64_t maxDocumentSize() const;

  // Inserts the documents, in order, with unordered insert commands, as few
  // as the server's maxBsonObjectSize and maxWriteBatchSize allow, one after
  // the other, each acknowledged under the address's write concern. Gives
  // one result per document, in the order given: none when stored; a write
  // error of the server with its message (kMongoDuplicate for a duplicate
  // key); or the failure of the command that carried it. A command's lost
  // connection gets one more try on a fresh client, as for insert(); when
  // that fails too the server is lost (kMongoLost), for the documents of
  // that command and of every later one. A document larger than the server's
  // maximum is not sent and fails alone (kMongoTooLarge).
  virtual std::vector<Error> insertMany(const Collection& c, std::span<const MongoLogin> docs);

  // The insert and insertMany calls under way now, from any thread.
  int64_t insertsWaiting() const;

  // Waits for the inserts under way; a run that gives up on them (a stop
  // not honoured in time) ends the process without it.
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

// How many documents go into each insert command, in order: at most maxDocs
// in one, and each command body ({insert: <name>, documents: [...], ordered:
// false}, with collectionSize the length of the name) at most maxBytes long
// unless it holds only one document. docSizes are the documents' BSON
// lengths. Empty for no documents.
std::vector<size_t> planInsertCommands(std::span<const int64_t> docSizes, size_t collectionSize,
                                       int64_t maxBytes, int64_t maxDocs);

// The length of such a command body holding documents of these BSON lengths.
int64_t insertCommandSize(std::span<const int64_t> docSizes, size_t collectionSize);

// The database of the current month's collection: database if not empty,
// else the address's, else "test".
std::string chooseDatabase(const std::string& database, const std::string& addressDatabase);

}  // namespace vardek
