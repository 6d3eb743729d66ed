#include "stores/redis_address.h"

#include <utility>

#include "base/address.h"
#include "base/percent.h"
#include "stores/redis_error.h"

namespace vardek {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kClusterScheme = "redis-cluster://";
constexpr std::string_view kClusterForm =
    "redis-cluster://[[user]:password@]host:port[,host:port...]";

Error addressError(const std::string& what) {
  return Error("redis address: " + what, kRedisConn);
}

// The user information before the last "@" of rest, taken off rest. The last
// "@" ends it, so a password may hold "@", "/" or ":" even unescaped.
// form is the address form that an error names.
Error takeCredentials(std::string* rest, RedisAddress* a,
                      std::string_view form = "redis://[[user]:password@]host:port") {
  const auto at = rest->rfind('@');
  if (at == std::string::npos) return Error();
  const std::string userinfo = rest->substr(0, at);
  *rest = rest->substr(at + 1);
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) {
    return addressError("credentials need a password: " + std::string(form));
  }
  if (!percentDecode(userinfo.substr(0, colon), &a->user) ||
      !percentDecode(userinfo.substr(colon + 1), &a->password)) {
    return addressError("bad percent escape in the credentials");
  }
  a->hasPassword = true;
  return Error();
}

// The database after the first "/" of rest, taken off rest; none when empty.
Error takeDatabase(std::string* rest, RedisAddress* a) {
  const auto slash = rest->find('/');
  if (slash == std::string::npos) return Error();
  const std::string db = rest->substr(slash + 1);
  *rest = rest->substr(0, slash);
  if (db.empty()) return Error();
  if (db.size() > 9 || db.find_first_not_of("0123456789") != std::string::npos) {
    return addressError("bad database number: " + db);
  }
  a->db = std::stoll(db);
  return Error();
}

// The seed nodes of a redis-cluster:// address: host:port, comma-separated,
// none empty. A cluster has one database, so no "/db" follows.
Error parseClusterAddress(const std::string& address, RedisAddress* out) {
  RedisAddress a;
  a.cluster = true;
  std::string rest = address.substr(kClusterScheme.size());
  if (Error e = takeCredentials(&rest, &a, kClusterForm); !e.ok()) return e;
  if (rest.find_first_of("/?") != std::string::npos) {
    return addressError("a cluster address has no database or options: " +
                        std::string(kClusterForm));
  }
  size_t from = 0;
  for (;;) {
    const size_t comma = rest.find(',', from);
    const std::string seed = rest.substr(from, comma - from);
    if (seed.empty() || seed.find(':') == std::string::npos) {
      return addressError("host:port needed for each seed: " + std::string(kClusterForm));
    }
    a.seeds.push_back(seed);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  a.hostPort = a.seeds.front();
  *out = std::move(a);
  return Error();
}

}  // namespace

Error parseRedisAddress(const std::string& address, RedisAddress* out) {
  if (address.starts_with(kClusterScheme)) return parseClusterAddress(address, out);
  RedisAddress a;
  if (!address.starts_with(kScheme)) {
    if (address.starts_with("rediss://")) {
      return addressError("rediss:// (TLS) is not supported; Redis is reached in the clear");
    }
    a.hostPort = address;
    *out = std::move(a);
    return Error();
  }
  std::string rest = address.substr(kScheme.size());
  if (Error e = takeCredentials(&rest, &a); !e.ok()) return e;
  if (Error e = takeDatabase(&rest, &a); !e.ok()) return e;
  if (rest.empty() || rest.find(':') == std::string::npos) {
    return addressError("host:port needed after redis://");
  }
  a.hostPort = rest;
  *out = std::move(a);
  return Error();
}

Error splitRedisHostPort(const std::string& hostPort, std::string* host, int* port) {
  HostPort hp;
  if (!splitHostPort(hostPort, &hp)) {
    return Error("dial tcp " + maskedAddress(hostPort) + ": missing port in address", kRedisConn);
  }
  int number = 0;
  if (!portNumber(hp.port, &number)) {
    return Error("dial tcp " + maskedAddress(hostPort) + ": unknown port", kRedisConn);
  }
  *host = hp.host.empty() ? "localhost" : std::string(hp.host);
  *port = number;
  return Error();
}

}  // namespace vardek
