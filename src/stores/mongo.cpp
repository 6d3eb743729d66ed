// The MongoDB handle: the dial and the handle's state.
//
// The dial checks the address first (mongo_address.h), then runs on a
// throw-away single-threaded client whose server selection, connect and
// socket limits are all 10 s: it waits for a usable server, authenticates
// when the address holds credentials, and pings. The handle itself keeps a
// pool of single-threaded clients (mongo_pool.h) with a 1-minute limit for
// each server selection and a 10-second one for each socket step, so that
// an insert with its one retry is done within a minute; every insert
// (mongo_insert.h) takes a free client and gives it back.
//
// The write concern is the address's (w, wtimeoutMS, journal), applied by the
// driver to the insert command; w=0 is refused. A document larger than the
// server's maxBsonObjectSize, read from its handshake at the dial, is never
// sent: the server would drop the connection.
//
// TLS is the driver's, switched on by tls or ssl; certificates and host
// names are verified unless the address says otherwise. The password of the
// client's key file is a secret like the user's password: neither appears in
// any error text (mongo_mask.h).
#include "stores/mongo.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "stores/mongo_diagnostics.h"
#include "stores/mongo_insert.h"
#include "stores/mongo_mask.h"
#include "stores/mongo_plain.h"
#include "stores/mongo_pool.h"
#include "stores/mongo_uri.h"

namespace vardek {
namespace {

// The driver bounds each socket step of a command by the socket timeout on
// its own: the write, the reply's header, the reply's body. An insert makes
// at most two tries (mongo_insert.h), so six such steps: 10 s each keeps a
// server that trickles its answers, or takes them byte by byte, within one
// minute for the whole insert.
constexpr int kReplyLimitMs = 10'000;
constexpr int kSelectLimitMs = 60'000;

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver's own warnings would go to standard error, which carries
    // only the option parser's errors; failures come back as error values
    // instead, and a dial's error messages are kept for its error
    // (DialNotes). The handler goes in before mongoc_init, which can warn
    // already.
    mongoc_log_set_handler(mongo::noteDriverLog, nullptr);
    mongoc_init();
    dropDriverCounters();
  });
}

// The server's limits for a write command, from its handshake (the hello
// response of the server the client selected).
mongo::WriteLimits serverLimits(mongoc_client_t* client) {
  mongo::WriteLimits limits;
  bson_error_t error;
  mongoc_server_description_t* sd = mongoc_client_select_server(client, true, nullptr, &error);
  if (sd == nullptr) return limits;
  const bson_t* hello = mongoc_server_description_hello_response(sd);
  bson_iter_t it;
  if (hello != nullptr && bson_iter_init_find(&it, hello, "maxBsonObjectSize") &&
      BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_int64(&it) > 0) {
    limits.maxDocument = bson_iter_as_int64(&it);
  }
  if (hello != nullptr && bson_iter_init_find(&it, hello, "maxWriteBatchSize") &&
      BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_int64(&it) > 0) {
    limits.maxWriteBatch = bson_iter_as_int64(&it);
  }
  mongoc_server_description_destroy(sd);
  return limits;
}

// The dial's throw-away client, with the dial's limit (10 s in a run) for
// server selection and replies: waits for a usable server, authenticates
// (PLAIN here, any other mechanism by the driver as it opens the
// connection, so a wrong password fails the ping too), pings, and reads the
// server's write limits.
Error probeServer(const std::string& uri, const MongoAddress& address, int limitMs,
                  mongo::WriteLimits* limits) {
  const std::string dialUri =
      mongo::driverUri(address, limitMs, limitMs) + "&serverSelectionTryOnce=false";
  const mongo::Secrets secrets{uri, dialUri, address};
  bson_error_t error;
  mongoc_uri_t* du = mongoc_uri_new_with_error(dialUri.c_str(), &error);
  if (du == nullptr) return mongo::driverError(error, secrets);
  const bool tls = mongoc_uri_get_tls(du);
  mongo::DialNotes notes;
  mongo::ClientFailure failed;
  mongoc_client_t* probe = mongo::newClient(du, secrets, &failed);
  mongoc_uri_destroy(du);
  if (probe == nullptr) {
    return failed.lost.domain != 0 ? mongo::dialError(failed.lost, secrets, tls, notes.notes())
                                   : failed.why;
  }
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  const bool ok = mongoc_client_command_simple(probe, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  if (ok) *limits = serverLimits(probe);
  mongoc_client_destroy(probe);
  if (!ok) return mongo::dialError(error, secrets, tls, notes.notes());
  return Error();
}

}  // namespace

// The driver keeps statistics counters in a shared-memory file named after the
// process id, created when the library loads and removed only by its clean-up,
// which a process that ends with its workers still running, or at once at
// start-up, never reaches. Nothing reads the counters: the file is unlinked
// (the mapping stays valid), so no run leaves one behind and a later process
// with the same id finds none to warn about.
void dropDriverCounters() {
  ::shm_unlink(fmt::format("/mongoc-{}", static_cast<unsigned>(::getpid())).c_str());
}

std::string chooseDatabase(const std::string& database, const std::string& addressDatabase) {
  if (!database.empty()) return database;
  if (!addressDatabase.empty()) return addressDatabase;
  return "test";
}

struct MongoHandle::Impl {
  Impl(MongoAddress a, std::string given, std::string driver, mongoc_uri_t* uri,
       mongo::WriteLimits l)
      : address(std::move(a)),
        givenUri(std::move(given)),
        driverUri(std::move(driver)),
        limits(l),
        plain(mongo::handlePlainAuth(address)),
        pool(uri) {}

  const MongoAddress address;
  const std::string givenUri;   // the -m address, for masking error texts
  const std::string driverUri;  // the same as rewritten for the driver
  const mongo::WriteLimits limits;
  const bool plain;  // the handle authenticates with PLAIN itself
  // Inserts share it; close takes it alone, so no insert uses the pool's
  // URI while it goes.
  SharedMutex closeMu;
  mongo::ClientPool pool GUARDED_BY(closeMu);
  mongo::StickyFailure failure;
  std::atomic<int64_t> waiting{0};  // inserts and insertMany calls under way

  mongo::InsertPath path() REQUIRES_SHARED(closeMu) {
    return mongo::InsertPath{pool, mongo::Secrets{givenUri, driverUri, address}, plain, limits,
                             failure};
  }
};

MongoHandle::MongoHandle() = default;

MongoHandle::~MongoHandle() {
  close();
}

Error MongoHandle::dial(const std::string& uri, std::shared_ptr<MongoHandle>* out,
                        int dialLimitMs) {
  initDriver();
  MongoAddress address;
  if (Error e = parseMongoAddress(uri, &address); !e.ok()) return e;
  mongo::WriteLimits limits;
  if (Error e = probeServer(uri, address, dialLimitMs, &limits); !e.ok()) return e;

  std::string clientUri = mongo::driverUri(address, kSelectLimitMs, kReplyLimitMs);
  bson_error_t error;
  mongoc_uri_t* cu = mongoc_uri_new_with_error(clientUri.c_str(), &error);
  if (cu == nullptr) return mongo::driverError(error, mongo::Secrets{uri, clientUri, address});

  std::shared_ptr<MongoHandle> h(new MongoHandle());
  h->impl_ = std::make_unique<Impl>(std::move(address), uri, std::move(clientUri), cu, limits);
  *out = std::move(h);
  return Error();
}

const std::string& MongoHandle::addressDatabase() const {
  static const std::string none;
  return impl_ ? impl_->address.database : none;
}

Collection MongoHandle::collection(const std::string& database, const std::string& name) const {
  return Collection{this, database, name, database + "." + name};
}

int64_t MongoHandle::documentSize(const MongoLogin& doc) const {
  return mongo::loginSize(doc);
}

int64_t MongoHandle::maxDocumentSize() const {
  return impl_ ? impl_->limits.maxDocument : mongo::kDefaultMaxDocument;
}

namespace {

// Counts one call under way for insertsWaiting.
class Waiting {
 public:
  explicit Waiting(std::atomic<int64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~Waiting() { n_.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::atomic<int64_t>& n_;
};

}  // namespace

int64_t MongoHandle::insertsWaiting() const {
  return impl_ ? impl_->waiting.load() : 0;
}

Error MongoHandle::insert(const Collection& c, const MongoLogin& doc) {
  if (!impl_) return Error("mongodb: handle not dialled");
  Impl& m = *impl_;
  const Waiting under(m.waiting);
  if (m.failure.kept()) return m.failure.get();
  ReaderLock lock(m.closeMu);
  if (m.pool.closed()) return Error("mongodb: handle closed");
  return mongo::insertOne(m.path(), c, doc);
}

std::vector<Error> MongoHandle::insertMany(const Collection& c, std::span<const MongoLogin> docs) {
  const auto failAll = [&docs](const Error& e) { return std::vector<Error>(docs.size(), e); };
  if (docs.empty()) return {};
  if (!impl_) return failAll(Error("mongodb: handle not dialled"));
  Impl& m = *impl_;
  const Waiting under(m.waiting);
  if (m.failure.kept()) return failAll(m.failure.get());
  ReaderLock lock(m.closeMu);
  if (m.pool.closed()) return failAll(Error("mongodb: handle closed"));
  return mongo::insertAll(m.path(), c, docs);
}

void MongoHandle::close() {
  if (!impl_) return;
  WriterLock lock(impl_->closeMu);
  impl_->pool.close();
}

}  // namespace vardek
