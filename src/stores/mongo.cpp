// MongoDB access on libmongoc.
//
// The address is checked here first, by the forms and option keys that the
// "-m" option accepts, so a bad address fails at once instead of after the
// driver's server-selection wait; the accepted parts are then rewritten into
// the driver's own URI syntax (connect=direct becomes directConnection=true,
// gssapiServiceName becomes the SERVICE_NAME authentication property).
//
// The dial runs on a throw-away single-threaded client whose server selection,
// connect and socket limits are all 10 s: it waits for a usable server,
// authenticates when the address holds credentials, and pings. The handle
// itself keeps a set of single-threaded clients with 1-minute limits for each
// reply and each server selection; every insert takes a free client (or makes
// one, up to maxPoolSize) and gives it back, so concurrent consumers each wait
// only for their own acknowledgement. Single-threaded clients, not the
// driver's pool: the pool's background monitor marks a lost server unknown,
// and an insert then waits the whole minute of server selection for it to
// come back; a single-threaded client tries the server once and fails at once.
//
// A connection-level failure of an insert (a stream error: the socket was
// lost or a reply took longer than the limit; or no server could be
// selected) destroys that client and gets one more try on a fresh one: one
// reset connection costs nothing. When the second try fails too, the server
// is lost: the handle keeps that failure and fails every later insert at
// once with it. A server's answer that rejects a document is not such a
// failure.
//
// With authMechanism=PLAIN the handle authenticates each new client itself,
// against authSource, else the address's database, else "admin": the driver
// would always send PLAIN to "$external". Every other mechanism is left to
// the driver. The driver re-opens a lost connection on its own, without that
// step; an insert refused there for want of authentication (nothing was
// stored) destroys the client and is tried once more on a new, authenticated
// one.
//
// The write concern is the address's (w, wtimeoutMS, journal), applied by the
// driver to the insert command; w=0 is refused. A document larger than the
// server's maxBsonObjectSize, read from its handshake at the dial, is never
// sent: the server would drop the connection.
//
// TLS is the driver's, switched on by tls or ssl; certificates and host
// names are verified unless the address says otherwise. The password of the
// client's key file is a secret like the user's password: neither appears in
// any error text.
//
// The insert is sent as a plain "insert" command, not through the driver's
// insert helper, which would add an _id on the client side and check the
// strings' encoding: the document goes out as exactly its five elements with
// the bytes that came from Redis. The same holds for insertMany, which builds
// unordered insert commands of many documents by hand rather than through
// the driver's bulk API (which adds an _id too). Such a command is one BSON
// body, so it is held to the server's maxBsonObjectSize (not to the larger
// message limit): the body built here stays within it, and the few fields the
// driver adds ($db, a session) fit in the allowance that servers keep above
// that size for a command's own fields.
#include "stores/mongo.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/address.h"
#include "base/number.h"
#include "base/percent.h"

namespace vardek {
namespace {

constexpr int kDialLimitMs = 10'000;
constexpr int kReplyLimitMs = 60'000;
constexpr int kSelectLimitMs = 60'000;
constexpr int kDefaultPort = 27017;
// mgo's default socket limit per server; the driver's own default is 100.
constexpr int kDefaultPoolSize = 4096;
// The server's code of a write refused by a unique index.
constexpr int64_t kDuplicateKeyCode = 11000;
// The server's code of a command refused for want of authentication.
constexpr uint32_t kUnauthorizedCode = 13;
constexpr uint32_t kAuthenticationFailedCode = 18;
// The largest document when the server's handshake names none.
constexpr int64_t kDefaultMaxDocument = 16 * 1024 * 1024;

// The driver's error-level log messages on this thread while a dial runs.
// Some failures (a key file that cannot be read, a wrong password for it, a
// CA file that cannot be loaded) are only logged by the driver, and the
// error it gives back then just says "connection error".
thread_local std::vector<std::string>* dialNotes = nullptr;

void noteDriverLog(mongoc_log_level_t level, const char*, const char* message, void*) {
  if (dialNotes != nullptr && level <= MONGOC_LOG_LEVEL_CRITICAL && message != nullptr) {
    dialNotes->push_back(message);
  }
}

// Collects the driver's error messages of this thread for one dial.
class DialNotes {
 public:
  DialNotes() { dialNotes = &notes_; }
  ~DialNotes() { dialNotes = nullptr; }
  DialNotes(const DialNotes&) = delete;
  DialNotes& operator=(const DialNotes&) = delete;
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<std::string> notes_;
};

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver's own warnings would go to standard error, which carries
    // only the option parser's errors; failures come back as error values
    // instead, and a dial's error messages are kept for its error
    // (DialNotes). The handler goes in before mongoc_init, which can warn
    // already.
    mongoc_log_set_handler(noteDriverLog, nullptr);
    mongoc_init();
    dropDriverCounters();
  });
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

namespace {

Error addressError(const std::string& what) {
  return Error("mongodb address: " + what);
}

// The user name or password of the address, percent-decoded.
Error decodeCredential(const std::string& in, std::string* out) {
  if (!percentDecode(in, out)) return addressError("bad percent escape in credentials");
  return Error();
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A host with an optional port; the port 27017 is added when none is given.
Error parseHost(const std::string& h, std::string* out) {
  if (h.empty()) return addressError("empty host");
  std::string host = h;
  std::string port;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos || close == 1) return addressError("bad IPv6 host " + h);
    host = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return addressError("bad host " + h);
      port = rest.substr(1);
      if (port.empty()) return addressError("empty port in host " + h);
    }
  } else {
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      if (host.empty() || port.empty()) return addressError("bad host " + h);
    }
  }
  if (host.find_first_of("/?@[]") != std::string::npos && host.front() != '[') {
    return addressError("bad host " + h);
  }
  if (port.empty()) {
    *out = host + ":" + std::to_string(kDefaultPort);
    return Error();
  }
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535) {
    return addressError("bad port in host " + h);
  }
  *out = host + ":" + port;
  return Error();
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// The TLS options, with the driver's meaning: tls and ssl (the same switch)
// turn TLS on; the certificate and host name are verified unless
// tlsAllowInvalidHostnames or tlsInsecure say otherwise.
bool isTlsSwitch(const std::string& key) {
  return key == "tls" || key == "ssl" || key == "tlsAllowInvalidHostnames" || key == "tlsInsecure";
}

bool isTlsFile(const std::string& key) {
  return key == "tlsCAFile" || key == "tlsCertificateKeyFile" ||
         key == "tlsCertificateKeyFilePassword";
}

// The option keys the handle knows, in the spelling the driver and the
// checks below use. Keys of a connection string are matched without regard
// to case (authsource is authSource), as the drivers match them.
constexpr const char* kOptionKeys[] = {"tls",
                                       "ssl",
                                       "tlsAllowInvalidHostnames",
                                       "tlsInsecure",
                                       "tlsCAFile",
                                       "tlsCertificateKeyFile",
                                       "tlsCertificateKeyFilePassword",
                                       "connect",
                                       "replicaSet",
                                       "authSource",
                                       "authMechanism",
                                       "gssapiServiceName",
                                       "maxPoolSize",
                                       "w",
                                       "wtimeoutMS",
                                       "journal"};

// key in its known spelling; an unknown key as it was written.
std::string canonicalKey(const std::string& key) {
  for (const char* known : kOptionKeys) {
    if (equalsIgnoringCase(key, known)) return known;
  }
  return key;
}

// An unknown option is named by its key alone: its value may be a secret
// (a password for some other driver's key file, say).
Error checkOption(const std::string& key, const std::string& value) {
  if (isTlsSwitch(key)) {
    if (value == "true" || value == "false") return Error();
    return addressError("bad value for " + key + " (true or false): " + value);
  }
  if (isTlsFile(key)) return Error();
  if (key == "connect") {
    if (value == "direct" || value == "replicaSet") return Error();
    return addressError("unsupported value for connect: " + value);
  }
  if (key == "replicaSet" || key == "authSource" || key == "authMechanism" ||
      key == "gssapiServiceName") {
    return Error();
  }
  if (key == "maxPoolSize" || key == "wtimeoutMS") {
    int64_t n = 0;
    if (!parseDecimal(value, &n).ok()) return addressError("bad value for " + key + ": " + value);
    return Error();
  }
  // The write concern, with the driver's meaning. An unacknowledged insert
  // (w=0) would let an entry leave Redis that was never stored.
  if (key == "w") {
    int64_t n = 0;
    if (value == "majority" || (parseDecimal(value, &n).ok() && n > 0)) return Error();
    if (value == "0") return addressError("w=0 is refused: every insert must be acknowledged");
    return addressError("bad value for w (majority or a number above 0): " + value);
  }
  if (key == "journal") {
    if (value == "true" || value == "false") return Error();
    return addressError("bad value for journal (true or false): " + value);
  }
  return addressError("unsupported connection URL option: " + key);
}

const std::string* optionValue(const MongoAddress& a, const char* key) {
  for (const auto& [k, v] : a.options) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The driver sends PLAIN authentication to "$external" whatever the address
// says; the credentials of this system go to authSource, else the address's
// database, else "admin". So with PLAIN the handle authenticates each new
// connection itself (authenticatePlain) and the driver gets no credentials.
bool handlePlainAuth(const MongoAddress& a) {
  const std::string* mechanism = optionValue(a, "authMechanism");
  return a.hasCredentials && mechanism != nullptr && equalsIgnoringCase(*mechanism, "PLAIN");
}

std::string authDatabase(const MongoAddress& a) {
  if (const std::string* source = optionValue(a, "authSource")) return *source;
  if (!a.database.empty()) return a.database;
  return "admin";
}

// The driver's URI for an accepted address, with the system's time limits.
std::string driverUri(const MongoAddress& a, int selectMs, int socketMs) {
  const bool plain = handlePlainAuth(a);
  std::string uri = "mongodb://";
  if (a.hasCredentials && !plain) {
    uri += percentEncode(a.user);
    if (!a.password.empty()) uri += ":" + percentEncode(a.password);
    uri += "@";
  }
  for (size_t i = 0; i < a.hosts.size(); ++i) uri += (i == 0 ? "" : ",") + a.hosts[i];
  uri += "/" + percentEncode(a.database);
  uri += "?connectTimeoutMS=" + std::to_string(kDialLimitMs);
  uri += "&serverSelectionTimeoutMS=" + std::to_string(selectMs);
  uri += "&socketTimeoutMS=" + std::to_string(socketMs);
  uri += "&retryWrites=false&retryReads=false";
  bool poolSizeGiven = false;
  for (const auto& [key, value] : a.options) {
    if (plain && (key == "authMechanism" || key == "authSource")) continue;
    if (key == "connect") {
      if (value == "direct") uri += "&directConnection=true";
    } else if (key == "gssapiServiceName") {
      uri += "&authMechanismProperties=SERVICE_NAME:" + percentEncode(value);
    } else if (key == "maxPoolSize") {
      int64_t n = 0;
      parseDecimal(value, &n);
      if (n > 0) {
        uri += "&maxPoolSize=" + std::to_string(n);
        poolSizeGiven = true;
      }
    } else {
      uri += "&" + key + "=" + percentEncode(value);
    }
  }
  if (!poolSizeGiven) uri += "&maxPoolSize=" + std::to_string(kDefaultPoolSize);
  return uri;
}

// The value of every tlsCertificateKeyFilePassword option quoted in a text
// (up to the next "&", ";", blank, quote or bracket) shown as "xxxxx": the
// masking of addresses covers the user's password only, and the key file's
// password is a secret too. Nothing else of the text changes.
std::string maskedKeyPassword(std::string text) {
  static const std::string key = "tlsCertificateKeyFilePassword=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t to = std::min(text.find_first_of("&; \t\n'\"]", from), text.size());
    text.replace(from, to - from, "xxxxx");
  }
  return text;
}

// The places a text to be shown may carry secrets from: the address as given
// and as rewritten for the driver, and the parsed address.
struct Secrets {
  const std::string& uri;
  const std::string& driverForm;
  const MongoAddress& address;
};

// A server or the driver may also quote a password on its own, as given or
// percent-encoded: every such copy is masked too.
std::string shown(const std::string& text, const Secrets& s) {
  std::string out = maskedKeyPassword(maskedText(maskedText(text, s.uri), s.driverForm));
  out = maskedSecret(out, s.address.password);
  if (const std::string* keyPassword = optionValue(s.address, "tlsCertificateKeyFilePassword")) {
    out = maskedSecret(out, *keyPassword);
  }
  return out;
}

// A driver's error text as shown: every copy of the address as given or as
// rewritten for the driver, and of their credentials, has its password
// masked, and so has a quoted key file password.
Error driverError(const bson_error_t& e, const Secrets& s) {
  return Error(shown(e.message[0] != '\0' ? e.message : "mongodb: unknown driver error", s));
}

bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

// The error of a failed dial, with what the driver only logged and, on a TLS
// connection that the server closed right after the handshake while this
// side offered no certificate, the likely reason: with TLS 1.3 a server that
// asks for a client certificate refuses it only after the handshake, and the
// driver then sees nothing but a closed connection.
Error dialError(const bson_error_t& e, const Secrets& secrets, bool tls,
                const std::vector<std::string>& notes) {
  const MongoAddress& a = secrets.address;
  std::string text = e.message[0] != '\0' ? e.message : "mongodb: unknown driver error";
  for (const std::string& n : notes) text += " (" + n + ")";
  const bool closedAfterHandshake =
      !containsAny(text, {"TLS handshake failed", "connection refused"}) &&
      containsAny(text, {"Failed to receive length header", "connection closed",
                         "Server closed connection"});
  if (tls && optionValue(a, "tlsCertificateKeyFile") == nullptr && closedAfterHandshake) {
    text +=
        " (the server closed the TLS connection after the handshake, and no client certificate "
        "was offered: tlsCertificateKeyFile)";
  }
  return Error(shown(text, secrets));
}

// Connection-level failures: the socket was lost or timed out, or no usable
// server could be found. After one of these the handle fails for good.
bool isConnectionFailure(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION ||
         e.domain == MONGOC_ERROR_PROTOCOL;
}

// A connection-level failure caused by this process's own resources (no
// descriptor, no memory) is no lost server and must not fail the handle for
// the run. errno still holds the cause when the driver's socket or resolver
// call failed; a fresh socket tells whether descriptors are exhausted now.
bool localResourceFailure(int callErrno) {
  auto local = [](int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; };
  if (local(callErrno)) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return local(errno);
  ::close(fd);
  return false;
}

// Why a new client could not be made.
struct ClientFailure {
  Error why;
  bson_error_t lost{};  // domain not zero: a connection-level failure
  int callErrno = 0;    // errno right after the failed call
};

// PLAIN authentication of a client's connection, against authDatabase():
// one saslStart carrying the user and the password, which the server checks
// at once. The client opens its connection for it, so it runs first on a
// new client, before anything else is sent. A connection-level failure (no
// usable server, a TLS refusal, a lost socket) is not a refusal of the
// credentials: it is given back in f->lost, with the driver's text as the
// error.
bool authenticatePlain(mongoc_client_t* client, const Secrets& s, ClientFailure* f) {
  const MongoAddress& a = s.address;
  std::string payload = std::string(1, '\0') + a.user + std::string(1, '\0') + a.password;
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "saslStart", 1);
  BSON_APPEND_UTF8(&cmd, "mechanism", "PLAIN");
  bson_append_binary(&cmd, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  BSON_APPEND_INT32(&cmd, "autoAuthorize", 1);
  const std::string database = authDatabase(a);
  bson_t reply;
  bson_error_t error;
  errno = 0;
  bool ok = mongoc_client_command_simple(client, database.c_str(), &cmd, nullptr, &reply, &error);
  f->callErrno = errno;
  bson_destroy(&cmd);
  bson_iter_t it;
  bool done = ok && bson_iter_init_find(&it, &reply, "done") && bson_iter_as_bool(&it);
  bson_destroy(&reply);
  if (done) return true;
  if (!ok && isConnectionFailure(error)) {
    f->lost = error;
    f->why = driverError(error, s);
    return false;
  }
  std::string why = ok ? "the server asked for more than one step" : error.message;
  f->why = Error(shown(
      "mongodb: PLAIN authentication of " + a.user + " against " + database + " failed: " + why,
      s));
  return false;
}

// A client of the handle's URI, authenticated when the handle does that
// itself; null with the reason in *f otherwise.
mongoc_client_t* newClient(const mongoc_uri_t* uri, const Secrets& s, ClientFailure* f) {
  mongoc_client_t* c = mongoc_client_new_from_uri(uri);
  if (c == nullptr) {
    f->why = Error("mongodb: cannot create client");
    return nullptr;
  }
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  if (!handlePlainAuth(s.address) || authenticatePlain(c, s, f)) return c;
  mongoc_client_destroy(c);
  return nullptr;
}

int64_t epochMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void appendText(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// The stored form: exactly these five elements in this order, no _id.
void buildLogin(const MongoLogin& m, bson_t* doc) {
  appendText(doc, "user", m.User);
  appendText(doc, "protocol", m.Protocol);
  appendText(doc, "ip", m.Ip);
  bson_append_date_time(doc, "date", -1, epochMillis(m.Date));
  bson_append_date_time(doc, "insert", -1, epochMillis(m.Insert));
}

// The BSON length of a document's stored form (buildLogin).
int64_t loginSize(const MongoLogin& m) {
  auto text = [](size_t key, const std::string& v) {
    return static_cast<int64_t>(1 + key + 1 + 4 + v.size() + 1);
  };
  constexpr int64_t kDate = 1 + 4 + 1 + 8;    // "date"
  constexpr int64_t kInsert = 1 + 6 + 1 + 8;  // "insert"
  return 4 + text(4, m.User) + text(8, m.Protocol) + text(2, m.Ip) + kDate + kInsert + 1;
}

// The failure of a document larger than the server takes: never sent.
Error tooLargeError(int64_t size, int64_t max) {
  return Error(fmt::format("mongodb: document of {} bytes exceeds the server's maximum of {} bytes",
                           size, max),
               kMongoTooLarge);
}

// The decimal digits of an array index, the key of its element.
int64_t indexKeySize(size_t i) {
  int64_t digits = 1;
  for (; i >= 10; i /= 10) ++digits;
  return digits;
}

// What the server's answer to one insert command of count documents says of
// each of them; the results of the command's documents start at first.
// A document named in writeErrors failed with that error (kMongoDuplicate
// for a duplicate key); the others are stored, unless the command's write concern failed or the
// answer's count of stored documents does not add up, which fails them too:
// an answer that does not say a document is stored is not taken for one.
void readInsertReply(const bson_t* reply, size_t first, size_t count, std::vector<Error>* results) {
  size_t refused = 0;
  bson_iter_t it;
  bson_iter_t list;
  if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &list)) {
    while (bson_iter_next(&list)) {
      bson_iter_t field;
      if (!BSON_ITER_HOLDS_DOCUMENT(&list) || !bson_iter_recurse(&list, &field)) continue;
      int64_t index = -1;
      int code = Error::kGeneric;
      std::string message = "mongodb: write error";
      while (bson_iter_next(&field)) {
        const char* key = bson_iter_key(&field);
        if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(&field)) {
          index = bson_iter_as_int64(&field);
        } else if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(&field)) {
          // A duplicate key says the document is already stored.
          code =
              bson_iter_as_int64(&field) == kDuplicateKeyCode ? kMongoDuplicate : Error::kGeneric;
        } else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(&field)) {
          message = bson_iter_utf8(&field, nullptr);
        }
      }
      if (index < 0 || static_cast<size_t>(index) >= count) continue;
      Error& r = (*results)[first + static_cast<size_t>(index)];
      if (r.ok()) ++refused;
      r = Error(message, code);
    }
  }
  const int64_t stored = static_cast<int64_t>(count - refused);
  const bool counted = bson_iter_init_find(&it, reply, "n") && BSON_ITER_HOLDS_NUMBER(&it);
  const int64_t n = counted ? bson_iter_as_int64(&it) : -1;
  Error unconfirmed;
  bson_iter_t child;
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &child)) {
    unconfirmed = Error("mongodb: write concern error");
    if (bson_iter_find(&child, "errmsg") && BSON_ITER_HOLDS_UTF8(&child)) {
      unconfirmed = Error(bson_iter_utf8(&child, nullptr));
    }
  } else if (n != stored) {
    unconfirmed =
        Error(fmt::format("mongodb: the server confirmed {} of {} documents stored", n, stored));
  }
  if (unconfirmed.ok()) return;
  for (size_t i = first; i < first + count; ++i) {
    if ((*results)[i].ok()) (*results)[i] = unconfirmed;
  }
}

// A write error or write-concern error in an acknowledged reply.
Error replyError(const bson_t* reply) {
  bson_iter_t it;
  bson_iter_t child;
  if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &child) && bson_iter_next(&child) &&
      BSON_ITER_HOLDS_DOCUMENT(&child)) {
    // A duplicate key says the document is already stored: told by its
    // code, not by its message.
    bson_iter_t field;
    const int code =
        bson_iter_recurse(&child, &field) && bson_iter_find(&field, "code")
            ? bson_iter_as_int64(&field) == kDuplicateKeyCode ? kMongoDuplicate : Error::kGeneric
            : Error::kGeneric;
    if (bson_iter_recurse(&child, &field) && bson_iter_find(&field, "errmsg") &&
        BSON_ITER_HOLDS_UTF8(&field)) {
      return Error(bson_iter_utf8(&field, nullptr), code);
    }
    return Error("mongodb: write error", code);
  }
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &child)) {
    if (bson_iter_find(&child, "errmsg") && BSON_ITER_HOLDS_UTF8(&child)) {
      return Error(bson_iter_utf8(&child, nullptr));
    }
    return Error("mongodb: write concern error");
  }
  return Error();
}

// The server's limits for a write command, from its handshake (the hello
// response of the server the client selected); the driver's defaults where
// it names none.
struct WriteLimits {
  int64_t maxDocument = kDefaultMaxDocument;  // maxBsonObjectSize
  int64_t maxWriteBatch = 100'000;            // maxWriteBatchSize
};

WriteLimits serverLimits(mongoc_client_t* client) {
  WriteLimits limits;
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

// Whether an insert refused by the server was refused because the
// connection never authenticated: the driver re-opens a connection on its
// own (an idle one that it finds closed before use), and such a connection
// never makes the PLAIN step the handle makes; nothing was stored. MongoDB
// says so by its code; FerretDB gives an internal error, so the connection
// is asked whether it is authenticated (connectionStatus).
bool refusedUnauthenticated(mongoc_client_t* client, const bson_error_t& e) {
  if (e.domain != MONGOC_ERROR_SERVER) return false;
  if (e.code == kUnauthorizedCode || e.code == kAuthenticationFailedCode) return true;
  bson_t* cmd = BCON_NEW("connectionStatus", BCON_INT32(1));
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &error);
  bson_destroy(cmd);
  bson_iter_t it;
  bson_iter_t users;
  bool none = ok && bson_iter_init_find(&it, &reply, "authInfo") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
              bson_iter_recurse(&it, &users) && bson_iter_find(&users, "authenticatedUsers") &&
              BSON_ITER_HOLDS_ARRAY(&users);
  if (none) {
    bson_iter_t first;
    none = bson_iter_recurse(&users, &first) && !bson_iter_next(&first);
  }
  bson_destroy(&reply);
  return none;
}

}  // namespace

namespace {

Error parseAddress(const std::string& uri, MongoAddress* out) {
  MongoAddress a;
  std::string s = uri;
  const std::string prefix = "mongodb://";
  if (s.compare(0, prefix.size(), prefix) == 0) s = s.substr(prefix.size());
  if (s.find("://") != std::string::npos) {
    return addressError("unsupported scheme in " + maskedKeyPassword(maskedAddress(uri)));
  }

  std::string options;
  if (auto q = s.find('?'); q != std::string::npos) {
    options = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (auto slash = s.find('/'); slash != std::string::npos) {
    a.database = s.substr(slash + 1);
    s = s.substr(0, slash);
    if (a.database.find('/') != std::string::npos)
      return addressError("bad database name " + a.database);
  }
  if (auto at = s.rfind('@'); at != std::string::npos) {
    std::string userinfo = s.substr(0, at);
    s = s.substr(at + 1);
    std::string user = userinfo;
    std::string password;
    if (auto colon = userinfo.find(':'); colon != std::string::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    if (Error e = decodeCredential(user, &a.user); !e.ok()) return e;
    if (Error e = decodeCredential(password, &a.password); !e.ok()) return e;
    if (a.user.empty()) return addressError("empty user name");
    a.hasCredentials = true;
  }

  if (s.empty()) return addressError("no host");
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string host;
    if (Error e = parseHost(
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &host);
        !e.ok()) {
      return e;
    }
    a.hosts.push_back(host);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find_first_of("&;", pos);
    if (end == std::string::npos) end = options.size();
    std::string pair = options.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return addressError("connection option must be key=value: " + pair);
    }
    std::string key = canonicalKey(pair.substr(0, eq));
    std::string value = pair.substr(eq + 1);
    if (Error e = checkOption(key, value); !e.ok()) return e;
    a.options.emplace_back(key, value);
  }
  *out = std::move(a);
  return Error();
}

// True when the "@" that ends the user information lies behind the first "/"
// or "?" after the scheme: a password with an unescaped "/" or "?" (or an
// "@" in the database or the options). The parse cuts such an address at that
// "/" or "?", so its pieces, which its error texts would quote, can be pieces
// of the password.
bool credentialsCutApart(const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t cut = uri.find_first_of("/?", from);
  const size_t at = uri.rfind('@');
  return cut != std::string::npos && at != std::string::npos && at > cut;
}

}  // namespace

Error parseMongoAddress(const std::string& uri, MongoAddress* out) {
  Error e = parseAddress(uri, out);
  if (!e.ok() && credentialsCutApart(uri)) {
    return addressError("malformed address " + maskedKeyPassword(maskedAddress(uri)) +
                        " (a \"/\", \"?\" or \"@\" in a password must be written %2F, %3F or %40)");
  }
  return e;
}

int64_t insertCommandSize(std::span<const int64_t> docSizes, size_t collectionSize) {
  // {insert: <name>, documents: [...], ordered: false}: the length and the
  // closing zero, the name as a string element, the array's element head,
  // length and closing zero, and the boolean element.
  int64_t size = 4 + (1 + 7 + 4 + static_cast<int64_t>(collectionSize) + 1) + (1 + 10 + 4 + 1) +
                 (1 + 8 + 1) + 1;
  for (size_t i = 0; i < docSizes.size(); ++i) size += 1 + indexKeySize(i) + 1 + docSizes[i];
  return size;
}

std::vector<size_t> planInsertCommands(std::span<const int64_t> docSizes, size_t collectionSize,
                                       int64_t maxBytes, int64_t maxDocs) {
  std::vector<size_t> counts;
  const int64_t empty = insertCommandSize({}, collectionSize);
  int64_t size = empty;
  size_t n = 0;
  for (const int64_t doc : docSizes) {
    const int64_t element = 1 + indexKeySize(n) + 1 + doc;
    if (n > 0 && (size + element > maxBytes || static_cast<int64_t>(n) >= maxDocs)) {
      counts.push_back(n);
      size = empty;
      n = 0;
    }
    size += 1 + indexKeySize(n) + 1 + doc;
    ++n;
  }
  if (n > 0) counts.push_back(n);
  return counts;
}

std::string chooseDatabase(const std::string& database, const std::string& addressDatabase) {
  if (!database.empty()) return database;
  if (!addressDatabase.empty()) return addressDatabase;
  return "test";
}

struct MongoHandle::Impl {
  MongoAddress address;
  std::string givenUri;         // the -m address, for masking error texts
  std::string driverUri;        // the same as rewritten for the driver
  mongoc_uri_t* uri = nullptr;  // of every client; null once closed
  int maxClients = kDefaultPoolSize;
  std::shared_mutex closeMu;  // inserts share it; close takes it alone

  std::mutex clientsMu;
  std::condition_variable clientFree;
  std::vector<mongoc_client_t*> idle;         // guarded by clientsMu
  int clients = 0;                            // guarded by clientsMu: idle plus in use
  int64_t maxDocument = kDefaultMaxDocument;  // the server's maxBsonObjectSize
  int64_t maxWriteBatch = 100'000;            // the server's maxWriteBatchSize
  std::mutex failMu;
  std::atomic<bool> failed{false};
  Error failure;  // guarded by failMu; set once

  Error stickyFailure() {
    std::lock_guard<std::mutex> lock(failMu);
    return failure;
  }

  Error recordFailure(const Error& e) {
    std::lock_guard<std::mutex> lock(failMu);
    if (failure.ok()) failure = e;
    failed.store(true);
    return failure;
  }

  Secrets secrets() const { return Secrets{givenUri, driverUri, address}; }

  // The outcome of one try of an insert: its error, and whether a try on a
  // fresh client may still succeed (the connection was lost, or the driver's
  // re-opened connection was refused for want of authentication).
  struct Try {
    Error err;
    bool retry = false;
  };
  // read(const bson_t* reply) takes the server's answer when there is one,
  // and gives the error of the try.
  template <typename Read>
  Try tryInsert(const Collection& c, const bson_t* cmd, const Read& read);
  bool plain = false;  // the handle authenticates with PLAIN itself

  // A free client, made when none is idle and fewer than maxClients exist;
  // waits otherwise; null with the reason in *f when a new one cannot be
  // made. Callers hold closeMu shared, so uri is set.
  mongoc_client_t* takeClient(ClientFailure* f) {
    std::unique_lock<std::mutex> lock(clientsMu);
    clientFree.wait(lock, [this] { return !idle.empty() || clients < maxClients; });
    if (!idle.empty()) {
      mongoc_client_t* c = idle.back();
      idle.pop_back();
      return c;
    }
    ++clients;
    lock.unlock();
    return newClient(uri, secrets(), f);
  }

  void giveBack(mongoc_client_t* c) {
    std::lock_guard<std::mutex> lock(clientsMu);
    if (c != nullptr) {
      idle.push_back(c);
    } else {
      --clients;
    }
    clientFree.notify_one();
  }

  // Called with closeMu held alone: no insert is under way.
  void closeClients() {
    std::lock_guard<std::mutex> lock(clientsMu);
    for (mongoc_client_t* c : idle) mongoc_client_destroy(c);
    idle.clear();
    clients = 0;
    if (uri != nullptr) mongoc_uri_destroy(std::exchange(uri, nullptr));
  }
};

MongoHandle::MongoHandle() = default;

MongoHandle::~MongoHandle() {
  close();
}

Error MongoHandle::dial(const std::string& uri, std::shared_ptr<MongoHandle>* out) {
  initDriver();
  MongoAddress address;
  if (Error e = parseMongoAddress(uri, &address); !e.ok()) return e;

  bson_error_t error;
  std::string dialUri =
      driverUri(address, kDialLimitMs, kDialLimitMs) + "&serverSelectionTryOnce=false";
  const Secrets dialSecrets{uri, dialUri, address};
  mongoc_uri_t* du = mongoc_uri_new_with_error(dialUri.c_str(), &error);
  if (du == nullptr) return driverError(error, dialSecrets);
  const bool tls = mongoc_uri_get_tls(du);
  DialNotes notes;
  ClientFailure failed;
  mongoc_client_t* probe = newClient(du, dialSecrets, &failed);
  mongoc_uri_destroy(du);
  if (probe == nullptr) {
    return failed.lost.domain != 0 ? dialError(failed.lost, dialSecrets, tls, notes.notes())
                                   : failed.why;
  }
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  // The driver authenticates when it opens the connection, so a wrong
  // password fails this ping too.
  bool ok = mongoc_client_command_simple(probe, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  const WriteLimits limits = ok ? serverLimits(probe) : WriteLimits{};
  mongoc_client_destroy(probe);
  if (!ok) return dialError(error, dialSecrets, tls, notes.notes());

  std::string clientUri = driverUri(address, kSelectLimitMs, kReplyLimitMs);
  mongoc_uri_t* cu = mongoc_uri_new_with_error(clientUri.c_str(), &error);
  if (cu == nullptr) return driverError(error, Secrets{uri, clientUri, address});

  std::shared_ptr<MongoHandle> h(new MongoHandle());
  h->impl_ = std::make_unique<Impl>();
  h->impl_->address = std::move(address);
  h->impl_->givenUri = uri;
  h->impl_->driverUri = clientUri;
  h->impl_->maxClients =
      mongoc_uri_get_option_as_int32(cu, MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize);
  h->impl_->uri = cu;
  h->impl_->maxDocument = limits.maxDocument;
  h->impl_->maxWriteBatch = limits.maxWriteBatch;
  h->impl_->plain = handlePlainAuth(h->impl_->address);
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
  return loginSize(doc);
}

int64_t MongoHandle::maxDocumentSize() const {
  return impl_ ? impl_->maxDocument : kDefaultMaxDocument;
}

// One try of an insert on a client of the handle.
template <typename Read>
MongoHandle::Impl::Try MongoHandle::Impl::tryInsert(const Collection& c, const bson_t* cmd,
                                                    const Read& read) {
  ClientFailure refused;
  mongoc_client_t* client = takeClient(&refused);
  if (client == nullptr) {
    giveBack(nullptr);
    // A new client that could not even authenticate for want of this
    // process's own resources is no lost server either.
    const bool lost = refused.lost.domain != 0 && !localResourceFailure(refused.callErrno);
    return Try{refused.why, lost};
  }
  bson_t reply;
  bson_error_t error;
  errno = 0;
  bool ok = mongoc_client_write_command_with_opts(client, c.database.c_str(), cmd, nullptr, &reply,
                                                  &error);
  const int callErrno = errno;

  Try t;
  if (!ok && (isConnectionFailure(error) || (plain && refusedUnauthenticated(client, error)))) {
    // The client goes: the next try gets a fresh one, authenticated anew,
    // instead of the driver's cool-down after a failed connect or its
    // re-opened connection that never authenticated. Only a failure of this
    // process's own resources fails this insert alone.
    mongoc_client_destroy(client);
    giveBack(nullptr);
    t.err = driverError(error, secrets());
    t.retry = !(isConnectionFailure(error) && localResourceFailure(callErrno));
  } else if (!ok) {
    giveBack(client);
    t.err = driverError(error, secrets());
  } else {
    giveBack(client);
    t.err = read(&reply);
  }
  bson_destroy(&reply);
  return t;
}

Error MongoHandle::insert(const Collection& c, const MongoLogin& doc) {
  if (!impl_) return Error("mongodb: handle not dialled");
  Impl& m = *impl_;
  if (m.failed.load()) return m.stickyFailure();
  std::shared_lock<std::shared_mutex> lock(m.closeMu);
  if (m.uri == nullptr) return Error("mongodb: handle closed");

  bson_t login = BSON_INITIALIZER;
  buildLogin(doc, &login);
  if (static_cast<int64_t>(login.len) > m.maxDocument) {
    Error e = tooLargeError(login.len, m.maxDocument);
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

  // A lost connection or one the driver re-opened unauthenticated gets one
  // more try on a fresh client; a second such failure means the server is
  // lost, and every later insert fails at once with it.
  const auto read = [](const bson_t* reply) { return replyError(reply); };
  Impl::Try t = m.tryInsert(c, &cmd, read);
  if (t.retry) t = m.tryInsert(c, &cmd, read);
  bson_destroy(&cmd);
  if (t.retry) return m.recordFailure(Error(t.err.message(), kMongoLost));
  return t.err;
}

std::vector<Error> MongoHandle::insertMany(const Collection& c, std::span<const MongoLogin> docs) {
  std::vector<Error> results(docs.size());
  const auto failFrom = [&results](size_t first, const Error& e) {
    for (size_t i = first; i < results.size(); ++i) results[i] = e;
    return results;
  };
  if (docs.empty()) return results;
  if (!impl_) return failFrom(0, Error("mongodb: handle not dialled"));
  Impl& m = *impl_;
  if (m.failed.load()) return failFrom(0, m.stickyFailure());
  std::shared_lock<std::shared_mutex> lock(m.closeMu);
  if (m.uri == nullptr) return failFrom(0, Error("mongodb: handle closed"));

  std::vector<int64_t> sizes;
  sizes.reserve(docs.size());
  for (const MongoLogin& d : docs) sizes.push_back(loginSize(d));
  size_t first = 0;
  for (const size_t n : planInsertCommands(sizes, c.name.size(), m.maxDocument, m.maxWriteBatch)) {
    const std::span<const int64_t> group(sizes.data() + first, n);
    const int64_t size = insertCommandSize(group, c.name.size());
    if (n == 1 && sizes[first] > m.maxDocument) {
      // A document the server would not take even alone; any other command
      // of one document goes out as insert() sends it.
      results[first] = tooLargeError(sizes[first], m.maxDocument);
      first += n;
      continue;
    }
    // Built in one buffer of its exact size: a batch's memory is its documents.
    bson_t* cmd = bson_sized_new(static_cast<size_t>(size));
    bson_t documents;
    BSON_APPEND_UTF8(cmd, "insert", c.name.c_str());
    BSON_APPEND_ARRAY_BEGIN(cmd, "documents", &documents);
    for (size_t i = 0; i < n; ++i) {
      bson_t login;
      const std::string key = std::to_string(i);
      bson_append_document_begin(&documents, key.c_str(), static_cast<int>(key.size()), &login);
      buildLogin(docs[first + i], &login);
      bson_append_document_end(&documents, &login);
    }
    bson_append_array_end(cmd, &documents);
    BSON_APPEND_BOOL(cmd, "ordered", false);

    const auto read = [&](const bson_t* reply) {
      readInsertReply(reply, first, n, &results);
      return Error();
    };
    // As for one document: a lost connection gets one more try on a fresh
    // client, and a second loss means the server is lost. Whether the server
    // stored any of the documents of a command whose answer was lost is not
    // known; they fail with the rest, and stay where they came from.
    Impl::Try t = m.tryInsert(c, cmd, read);
    if (t.retry) t = m.tryInsert(c, cmd, read);
    bson_destroy(cmd);
    if (t.retry) return failFrom(first, m.recordFailure(Error(t.err.message(), kMongoLost)));
    if (!t.err.ok()) {
      for (size_t i = first; i < first + n; ++i) results[i] = t.err;
    }
    first += n;
  }
  return results;
}

void MongoHandle::close() {
  if (!impl_) return;
  std::unique_lock<std::shared_mutex> lock(impl_->closeMu);
  impl_->closeClients();
}

}  // namespace vardek
