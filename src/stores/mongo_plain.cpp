#include "stores/mongo_plain.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "stores/mongo_diagnostics.h"

namespace vardek::mongo {
namespace {

// The server's code of a command refused for want of authentication.
constexpr uint32_t kUnauthorizedCode = 13;
constexpr uint32_t kAuthenticationFailedCode = 18;

std::string authDatabase(const MongoAddress& a) {
  if (const std::string* source = optionValue(a, "authSource")) return *source;
  if (!a.database.empty()) return a.database;
  return "admin";
}

// The one step of PLAIN: the user and the password in the payload.
void appendSaslStart(const MongoAddress& a, bson_t* cmd) {
  // The NULs are built by count, since a "\0" literal would convert to an empty string: user bob
  // with password pw gives 7 bytes, NUL bob NUL pw.
  const std::string payload = std::string(1, '\0') + a.user + std::string(1, '\0') + a.password;
  BSON_APPEND_INT32(cmd, "saslStart", 1);
  BSON_APPEND_UTF8(cmd, "mechanism", "PLAIN");
  bson_append_binary(cmd, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  BSON_APPEND_INT32(cmd, "autoAuthorize", 1);
}

// Why the step failed: the server's answer, or the driver's error.
Error refusal(bool answered, const bson_error_t& error, const std::string& database,
              const Secrets& s, ClientFailure* f) {
  if (!answered && isConnectionFailure(error)) {
    f->lost = error;
    return driverError(error, s);
  }
  const std::string why = answered ? "the server asked for more than one step" : error.message;
  return Error(shown("mongodb: PLAIN authentication of " + s.address.user + " against " + database +
                         " failed: " + why,
                     s));
}

}  // namespace

Error authenticatePlain(mongoc_client_t* client, const Secrets& s, ClientFailure* f) {
  bson_t cmd = BSON_INITIALIZER;
  appendSaslStart(s.address, &cmd);
  const std::string database = authDatabase(s.address);
  bson_t reply;
  bson_error_t error;
  errno = 0;
  bool ok = mongoc_client_command_simple(client, database.c_str(), &cmd, nullptr, &reply, &error);
  f->callErrno = errno;
  bson_destroy(&cmd);
  bson_iter_t it;
  bool done = ok && bson_iter_init_find(&it, &reply, "done") && bson_iter_as_bool(&it);
  bson_destroy(&reply);
  if (!done) return refusal(ok, error, database, s, f);
  return Error();
}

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
    // An empty array has no first element, so [] gives true and one listed user gives false.
    none = bson_iter_recurse(&users, &first) && !bson_iter_next(&first);
  }
  bson_destroy(&reply);
  return none;
}

}  // namespace vardek::mongo
