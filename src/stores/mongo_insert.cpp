#include "stores/mongo_insert.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/logger.h"
#include "base/quote.h"
#include "stores/mongo_diagnostics.h"
#include "stores/mongo_plain.h"

namespace vardek {
namespace mongo {
namespace {

// The server's code of a write refused by a unique index.
constexpr int64_t kDuplicateKeyCode = 11000;

int64_t epochMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// The stored form: exactly these five elements in this order, after the
// _id when the document carries one (-once), else with none.
void buildLogin(const MongoLogin& m, bson_t* doc) {
  if (m.Id) {
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, m.Id->data());
    bson_append_oid(doc, "_id", -1, &oid);
  }
  appendText(doc, "user", m.User);
  appendText(doc, "protocol", m.Protocol);
  appendText(doc, "ip", m.Ip);
  bson_append_date_time(doc, "date", -1, epochMillis(m.Date));
  bson_append_date_time(doc, "insert", -1, epochMillis(m.Insert));
}

// The failure of a document larger than the server takes: never sent.
Error tooLargeError(int64_t size, int64_t max) {
  return Error(fmt::format("mongodb: document of {} bytes exceeds the server's maximum of {} bytes",
                           size, max),
               kMongoTooLarge);
}

// A duplicate key says the document is already stored: told by its code,
// not by its message.
int writeErrorCode(int64_t serverCode) {
  return serverCode == kDuplicateKeyCode ? kMongoDuplicate : Error::kGeneric;
}

// The decimal digits of an array index, the key of its element.
int64_t indexKeySize(size_t i) {
  int64_t digits = 1;
  for (; i >= 10; i /= 10) ++digits;
  return digits;
}

}  // namespace

int64_t loginSize(const MongoLogin& m) {
  auto text = [](size_t key, const std::string& v) {
    return static_cast<int64_t>(1 + key + 1 + 4 + v.size() + 1);
  };
  constexpr int64_t kDate = 1 + 4 + 1 + 8;    // "date"
  constexpr int64_t kInsert = 1 + 6 + 1 + 8;  // "insert"
  constexpr int64_t kId = 1 + 3 + 1 + 12;     // "_id"
  return (m.Id ? kId : 0) + 4 + text(4, m.User) + text(8, m.Protocol) + text(2, m.Ip) + kDate +
         kInsert + 1;
}

Error StickyFailure::get() const {
  MutexLock lock(failMu_);
  return failure_;
}

Error StickyFailure::keep(const Error& e) {
  MutexLock lock(failMu_);
  if (failure_.ok()) failure_ = e;
  failed_.store(true);
  return failure_;
}

namespace {

// One element of writeErrors: the index of the document it names (-1 when
// it names none) and its error.
int64_t readWriteError(bson_iter_t* field, Error* out) {
  int64_t index = -1;
  int code = Error::kGeneric;
  std::string message = "mongodb: write error";
  while (bson_iter_next(field)) {
    const char* key = bson_iter_key(field);
    if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(field)) {
      index = bson_iter_as_int64(field);
    } else if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(field)) {
      code = writeErrorCode(bson_iter_as_int64(field));
    } else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(field)) {
      message = bson_iter_utf8(field, nullptr);
    }
  }
  *out = Error(message, code);
  return index;
}

// The writeErrors of an answer into the results of the command's
// documents; gives how many documents they refused.
size_t readWriteErrors(const bson_t* reply, size_t first, size_t count,
                       std::vector<Error>* results) {
  size_t refused = 0;
  bson_iter_t it;
  bson_iter_t list;
  if (!bson_iter_init_find(&it, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &list)) {
    return 0;
  }
  while (bson_iter_next(&list)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&list) || !bson_iter_recurse(&list, &field)) continue;
    Error e;
    const int64_t index = readWriteError(&field, &e);
    if (index < 0 || static_cast<size_t>(index) >= count) continue;
    Error& r = (*results)[first + static_cast<size_t>(index)];
    if (r.ok()) ++refused;
    r = e;
  }
  return refused;
}

// The failure of the documents an answer does not refuse, when it does not
// confirm them stored: its write concern failed, or its count n is not
// stored.
Error unconfirmedError(const bson_t* reply, int64_t stored) {
  bson_iter_t it;
  const bool counted = bson_iter_init_find(&it, reply, "n") && BSON_ITER_HOLDS_NUMBER(&it);
  const int64_t n = counted ? bson_iter_as_int64(&it) : -1;
  bson_iter_t child;
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &child)) {
    if (bson_iter_find(&child, "errmsg") && BSON_ITER_HOLDS_UTF8(&child)) {
      return Error(bson_iter_utf8(&child, nullptr));
    }
    return Error("mongodb: write concern error");
  }
  if (n != stored) {
    return Error(fmt::format("mongodb: the server confirmed {} of {} documents stored", n, stored));
  }
  return Error();
}

}  // namespace

void readInsertReply(const bson_t* reply, size_t first, size_t count, std::vector<Error>* results) {
  const size_t refused = readWriteErrors(reply, first, count, results);
  const Error unconfirmed = unconfirmedError(reply, static_cast<int64_t>(count - refused));
  if (unconfirmed.ok()) return;
  for (size_t i = first; i < first + count; ++i) {
    if ((*results)[i].ok()) (*results)[i] = unconfirmed;
  }
}

namespace {

// The outcome of one try of an insert: its error, and whether a try on a
// fresh client may still succeed (the connection was lost, or the driver's
// re-opened connection was refused for want of authentication).
struct Try {
  Error err;
  bool retry = false;
};

// The try whose command failed on client. A lost connection, or one the
// driver re-opened unauthenticated, takes the client with it: the next try
// gets a fresh one, authenticated anew, instead of the driver's cool-down
// after a failed connect or its re-opened connection that never
// authenticated. Only a failure of this process's own resources fails this
// insert alone.
Try failedTry(const InsertPath& p, mongoc_client_t* client, const bson_error_t& error,
              int callErrno) {
  if (!isConnectionFailure(error) && !(p.plain && refusedUnauthenticated(client, error))) {
    p.pool.giveBack(client);
    return Try{driverError(error, p.secrets), false};
  }
  mongoc_client_destroy(client);
  p.pool.giveBack(nullptr);
  return Try{driverError(error, p.secrets),
             !(isConnectionFailure(error) && localResourceFailure(callErrno))};
}

// One try of an insert command on a client of the handle. read(reply) takes
// the server's answer when there is one, and gives the error of the try.
template <typename Read>
Try tryInsert(const InsertPath& p, const Collection& c, const bson_t* cmd, const Read& read) {
  ClientFailure refused;
  mongoc_client_t* client = p.pool.take(p.secrets, &refused);
  if (client == nullptr) {
    p.pool.giveBack(nullptr);
    // A new client that could not even authenticate for want of this
    // process's own resources is no lost server either.
    const bool lost = refused.lost.domain != 0 && !localResourceFailure(refused.callErrno);
    return Try{refused.why, lost};
  }
  bson_t reply;
  bson_error_t error;
  errno = 0;
  const bool ok = mongoc_client_write_command_with_opts(client, c.database.c_str(), cmd, nullptr,
                                                        &reply, &error);
  const int callErrno = errno;
  Try t;
  if (ok) {
    p.pool.giveBack(client);
    t.err = read(&reply);
  } else {
    t = failedTry(p, client, error, callErrno);
  }
  bson_destroy(&reply);
  return t;
}

// A try and, when it may still succeed, one more; a second such failure
// means the server is lost. The failure of the lost server is kept for
// every later insert, and given back as the error of the try. The server
// may have stored the command whose answer was lost, so the one more try
// can store its documents twice: the log says so, with the first error,
// for the n documents of the user's command.
template <typename Read>
Try send(const InsertPath& p, const Collection& c, const bson_t* cmd, const Read& read, size_t n,
         const std::string& user) {
  Try t = tryInsert(p, c, cmd, read);
  if (t.retry) {
    logLine(fmt::format("Insert retried: {} documents after: {} - {}\n", n,
                        escaped(t.err.message()), escaped(user)));
    t = tryInsert(p, c, cmd, read);
  }
  if (t.retry) t.err = p.failure.keep(Error(t.err.message(), kMongoLost));
  return t;
}

}  // namespace

Error insertOne(const InsertPath& p, const Collection& c, const MongoLogin& doc) {
  bson_t login = BSON_INITIALIZER;
  buildLogin(doc, &login);
  if (static_cast<int64_t>(login.len) > p.limits.maxDocument) {
    Error e = tooLargeError(login.len, p.limits.maxDocument);
    bson_destroy(&login);
    return e;
  }
  bson_t cmd = BSON_INITIALIZER;
  bson_t documents;
  BSON_APPEND_UTF8(&cmd, "insert", c.name.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "documents", &documents);
  BSON_APPEND_DOCUMENT(&documents, "0", &login);
  bson_append_array_end(&cmd, &documents);
  BSON_APPEND_BOOL(&cmd, "ordered", true);
  bson_destroy(&login);

  // The answer is read as a batch's of one document is: an answer that does
  // not confirm the document stored (n, writeErrors, writeConcernError) is
  // no success.
  std::vector<Error> result(1);
  const Try t = send(
      p, c, &cmd,
      [&result](const bson_t* reply) {
        result[0] = Error();
        readInsertReply(reply, 0, 1, &result);
        return result[0];
      },
      1, doc.User);
  bson_destroy(&cmd);
  return t.err;
}

namespace {

// The unordered insert command of docs, built in one buffer of its exact
// size (size): a batch's memory is its documents.
bson_t* manyInsertCommand(const Collection& c, std::span<const MongoLogin> docs, int64_t size) {
  bson_t* cmd = bson_sized_new(static_cast<size_t>(size));
  bson_t documents;
  BSON_APPEND_UTF8(cmd, "insert", c.name.c_str());
  BSON_APPEND_ARRAY_BEGIN(cmd, "documents", &documents);
  for (size_t i = 0; i < docs.size(); ++i) {
    bson_t login;
    const std::string key = std::to_string(i);
    bson_append_document_begin(&documents, key.c_str(), static_cast<int>(key.size()), &login);
    buildLogin(docs[i], &login);
    bson_append_document_end(&documents, &login);
  }
  bson_append_array_end(cmd, &documents);
  BSON_APPEND_BOOL(cmd, "ordered", false);
  return cmd;
}

// Sends the command of the n documents from first and writes their
// results. False when the server is lost: every document from first on
// then fails with that failure. Whether the server stored any of the
// documents of a command whose answer was lost is not known; they fail with
// the rest, and stay where they came from.
bool sendCommand(const InsertPath& p, const Collection& c, std::span<const MongoLogin> docs,
                 int64_t size, size_t first, std::vector<Error>* results) {
  const size_t n = docs.size();
  bson_t* cmd = manyInsertCommand(c, docs, size);
  const Try t = send(
      p, c, cmd,
      [&](const bson_t* reply) {
        readInsertReply(reply, first, n, results);
        return Error();
      },
      n, docs[0].User);
  bson_destroy(cmd);
  const size_t end = t.retry ? results->size() : first + n;
  if (!t.err.ok()) {
    for (size_t i = first; i < end; ++i) (*results)[i] = t.err;
  }
  return !t.retry;
}

}  // namespace

std::vector<Error> insertAll(const InsertPath& p, const Collection& c,
                             std::span<const MongoLogin> docs) {
  std::vector<Error> results(docs.size());
  std::vector<int64_t> sizes;
  sizes.reserve(docs.size());
  for (const MongoLogin& d : docs) sizes.push_back(loginSize(d));
  const int64_t maxDocument = p.limits.maxDocument;
  size_t first = 0;
  for (const size_t n :
       planInsertCommands(sizes, c.name.size(), maxDocument, p.limits.maxWriteBatch)) {
    if (n == 1 && sizes[first] > maxDocument) {
      // A document the server would not take even alone; any other command
      // of one document goes out as insertOne sends it.
      results[first] = tooLargeError(sizes[first], maxDocument);
    } else {
      const int64_t size =
          insertCommandSize(std::span<const int64_t>(sizes.data() + first, n), c.name.size());
      if (!sendCommand(p, c, docs.subspan(first, n), size, first, &results)) break;
    }
    first += n;
  }
  return results;
}

}  // namespace mongo

int64_t insertCommandSize(std::span<const int64_t> docSizes, size_t collectionSize) {
  // {insert: <name>, documents: [...], ordered: false}: the length and the
  // closing zero, the name as a string element, the array's element head,
  // length and closing zero, and the boolean element.
  int64_t size = 4 + (1 + 7 + 4 + static_cast<int64_t>(collectionSize) + 1) + (1 + 10 + 4 + 1) +
                 (1 + 8 + 1) + 1;
  for (size_t i = 0; i < docSizes.size(); ++i) size += 1 + mongo::indexKeySize(i) + 1 + docSizes[i];
  return size;
}

std::vector<size_t> planInsertCommands(std::span<const int64_t> docSizes, size_t collectionSize,
                                       int64_t maxBytes, int64_t maxDocs) {
  std::vector<size_t> counts;
  const int64_t empty = insertCommandSize({}, collectionSize);
  int64_t size = empty;
  size_t n = 0;
  for (const int64_t doc : docSizes) {
    const int64_t element = 1 + mongo::indexKeySize(n) + 1 + doc;
    if (n > 0 && (size + element > maxBytes || static_cast<int64_t>(n) >= maxDocs)) {
      counts.push_back(n);
      size = empty;
      n = 0;
    }
    size += 1 + mongo::indexKeySize(n) + 1 + doc;
    ++n;
  }
  if (n > 0) counts.push_back(n);
  return counts;
}

}  // namespace vardek
