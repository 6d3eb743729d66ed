// The insert of MongoLogin documents: their stored form, the plain "insert"
// commands that carry them, the reading of the server's answers, and the
// one more try on a fresh client after a lost connection.
//
// The insert is sent as a plain "insert" command, not through the driver's
// insert helper, which would add an _id on the client side and check the
// strings' encoding: the document goes out as exactly its five elements with
// the bytes that came from Redis (under -once after the _id derived from its
// entry, MongoLogin::Id). The same holds for many documents, which
// go in unordered insert commands built by hand rather than through the
// driver's bulk API (which adds an _id too). Such a command is one BSON
// body, so it is held to the server's maxBsonObjectSize (not to the larger
// message limit): the body built here stays within it, and the few fields
// the driver adds ($db, a session) fit in the allowance that servers keep
// above that size for a command's own fields.
//
// A connection-level failure of an insert (a stream error: the socket was
// lost or a reply took longer than the limit; or no server could be
// selected) destroys that client and gets one more try on a fresh one: one
// reset connection costs nothing. The server may have stored the command
// whose answer was lost, so each such try is logged ("Insert retried: <n>
// documents after: <error> - <user>"): its documents may be stored twice. When the second try fails
// too, the server is lost: the handle keeps that failure (StickyFailure) and fails every later
// insert at once with it. A server's answer that rejects a document is not such a failure.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "stores/mongo.h"
#include "stores/mongo_mask.h"
#include "stores/mongo_pool.h"

namespace vardek::mongo {

// The largest document when the server's handshake names none.
inline constexpr int64_t kDefaultMaxDocument = 16 * 1024 * 1024;

// The server's limits for a write command, from its handshake; the driver's
// defaults where it names none.
struct WriteLimits {
  int64_t maxDocument = kDefaultMaxDocument;  // maxBsonObjectSize
  int64_t maxWriteBatch = 100'000;            // maxWriteBatchSize
};

// The failure of a lost server, kept for every later insert. Set once; safe
// from any thread.
class StickyFailure {
 public:
  // True once a failure is kept: an unlocked look before each insert.
  bool kept() const { return failed_.load(); }
  Error get() const EXCLUDES(failMu_);
  // Keeps e unless a failure is kept already; gives the kept one.
  Error keep(const Error& e) EXCLUDES(failMu_);

 private:
  mutable Mutex failMu_;
  std::atomic<bool> failed_{false};
  Error failure_ GUARDED_BY(failMu_);
};

// What an insert goes through: the handle's clients, the secrets its error
// texts must not show, whether the handle makes the PLAIN step itself, the
// server's limits and the handle's kept failure.
struct InsertPath {
  ClientPool& pool;
  Secrets secrets;
  bool plain = false;
  WriteLimits limits;
  StickyFailure& failure;
};

// MongoHandle::insert once the handle is known open.
Error insertOne(const InsertPath& p, const Collection& c, const MongoLogin& doc);

// MongoHandle::insertMany once the handle is known open; docs not empty.
std::vector<Error> insertAll(const InsertPath& p, const Collection& c,
                             std::span<const MongoLogin> docs);

// The BSON length of a document's stored form.
int64_t loginSize(const MongoLogin& m);

// What the server's answer to one insert command of count documents says of
// each of them; the results of the command's documents start at first.
// A document named in writeErrors failed with that error (kMongoDuplicate
// for a duplicate key); the others are stored, unless the command's write
// concern failed or the answer's count of stored documents does not add up,
// which fails them too: an answer that does not say a document is stored is
// not taken for one.
void readInsertReply(const bson_t* reply, size_t first, size_t count, std::vector<Error>* results);

}  // namespace vardek::mongo
