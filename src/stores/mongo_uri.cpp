#include "stores/mongo_uri.h"

#include <strings.h>

#include <cstdint>

#include "base/number.h"
#include "base/percent.h"

namespace vardek::mongo {
namespace {

// The address's options in the driver's syntax, each led by "&", and the
// pool size when the address names none above 0.
std::string driverOptions(const MongoAddress& a, bool plain) {
  std::string out;
  bool poolSizeGiven = false;
  for (const auto& [key, value] : a.options) {
    if (plain && (key == "authMechanism" || key == "authSource")) continue;
    if (key == "connect") {
      if (value == "direct") out += "&directConnection=true";
    } else if (key == "gssapiServiceName") {
      out += "&authMechanismProperties=SERVICE_NAME:" + percentEncode(value);
    } else if (key == "maxPoolSize") {
      int64_t n = 0;
      // The address was parsed before it got here, and the parse refuses a
      // value that is no decimal.
      (void)parseDecimal(value, &n);
      if (n > 0) {
        out += "&maxPoolSize=" + std::to_string(n);
        poolSizeGiven = true;
      }
    } else {
      out += "&" + key + "=" + percentEncode(value);
    }
  }
  if (!poolSizeGiven) out += "&maxPoolSize=" + std::to_string(kDefaultPoolSize);
  return out;
}

}  // namespace

bool handlePlainAuth(const MongoAddress& a) {
  const std::string* mechanism = optionValue(a, "authMechanism");
  return a.hasCredentials && mechanism != nullptr && strcasecmp(mechanism->c_str(), "PLAIN") == 0;
}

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
  // This option is always present and takes the "?", so every later one can start with "&".
  uri += "?connectTimeoutMS=" + std::to_string(kDialLimitMs);
  uri += "&serverSelectionTimeoutMS=" + std::to_string(selectMs);
  uri += "&socketTimeoutMS=" + std::to_string(socketMs);
  // The driver retries both by default; here a second try belongs to the insert code, which makes
  // it on a fresh client.
  uri += "&retryWrites=false&retryReads=false";
  return uri + driverOptions(a, plain);
}

}  // namespace vardek::mongo
