#include "stores/redis_address.h"

#include <fmt/format.h>

#include <utility>

#include "base/address.h"
#include "base/percent.h"
#include "stores/redis_error.h"

namespace vardek {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::string_view kClusterScheme = "redis-cluster://";
constexpr std::string_view kTlsScheme = "rediss://";
constexpr std::string_view kTlsSentinelScheme = "rediss-sentinel://";
constexpr std::string_view kTlsClusterScheme = "rediss-cluster://";

Error addressError(const std::string& what) {
  return Error("redis address: " + what, kRedisConn);
}

// The user information before the last "@" of rest, taken off rest. The last
// "@" ends it, so a password may hold "@", "/" or ":" even unescaped.
Error takeCredentials(std::string* rest, RedisAddress* a) {
  const auto at = rest->rfind('@');
  if (at == std::string::npos) return Error();
  const std::string userinfo = rest->substr(0, at);
  *rest = rest->substr(at + 1);
  // Split at the first colon and before decoding, so a colon in the user must be written %3A.
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) {
    return addressError("credentials need a password: redis://[[user]:password@]host:port");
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
  // Nine digits at most keep stoll from throwing; refusing a sign keeps db from going negative,
  // which means no SELECT.
  if (db.size() > 9 || db.find_first_not_of("0123456789") != std::string::npos) {
    return addressError("bad database number: " + db);
  }
  a->db = std::stoll(db);
  return Error();
}

// The master's name of the query "master=<name>", the one parameter the
// sentinel form takes.
Error takeMasterName(const std::string& query, RedisAddress* a) {
  constexpr std::string_view kKey = "master=";
  if (!query.starts_with(kKey) || query.find('&') != std::string::npos) {
    return addressError("the query must be master=<name>");
  }
  if (!percentDecode(query.substr(kKey.size()), &a->master)) {
    return addressError("bad percent escape in the master's name");
  }
  if (a->master.empty()) return addressError("empty master name");
  return Error();
}

// The sentinels of a comma-separated list, each host:port as a dial takes it.
Error takeSentinels(const std::string& list, RedisAddress* a) {
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string one = list.substr(from, comma == std::string::npos ? comma : comma - from);
    std::string host;
    int port = 0;
    if (one.empty() || !splitRedisHostPort(one, &host, &port).ok()) {
      return addressError(fmt::format("bad sentinel host:port \"{}\"", one));
    }
    a->sentinels.push_back(one);
    if (comma == std::string::npos) return Error();
    from = comma + 1;
  }
}

// One TLS parameter of the query, key=value.
Error takeTlsParameter(const std::string& param, RedisTls* tls) {
  const auto eq = param.find('=');
  const std::string key = param.substr(0, eq);
  std::string value;
  if (eq == std::string::npos || !percentDecode(param.substr(eq + 1), &value)) {
    return addressError(fmt::format("bad parameter \"{}\": key=value needed", key));
  }
  if (key == "tlsCAFile" || key == "tlsCertificateKeyFile") {
    if (value.empty()) return addressError(key + " needs a file");
    (key == "tlsCAFile" ? tls->caFile : tls->certKeyFile) = value;
    return Error();
  }
  if (key == "tlsAllowInvalidHostnames") {
    if (value != "true" && value != "false") {
      return addressError("tlsAllowInvalidHostnames is true or false");
    }
    tls->allowInvalidHostnames = value == "true";
    return Error();
  }
  return addressError(fmt::format(
      "unknown parameter \"{}\" (tlsCAFile, tlsCertificateKeyFile, tlsAllowInvalidHostnames)",
      key));
}

// The query of a TLS address, parameters separated by "&".
Error takeTlsQuery(const std::string& query, RedisTls* tls) {
  size_t from = 0;
  for (;;) {
    const size_t amp = query.find('&', from);
    const std::string one = query.substr(from, amp == std::string::npos ? amp : amp - from);
    if (Error e = takeTlsParameter(one, tls); !e.ok()) return e;
    if (amp == std::string::npos) return Error();
    from = amp + 1;
  }
}

// The query of rediss-sentinel://: master=<name> and the TLS parameters, in
// any order, separated by "&".
Error takeTlsSentinelQuery(const std::string& query, RedisAddress* a) {
  size_t from = 0;
  for (;;) {
    const size_t amp = query.find('&', from);
    const std::string one = query.substr(from, amp == std::string::npos ? amp : amp - from);
    Error e = one.starts_with("master=") ? takeMasterName(one, a) : takeTlsParameter(one, &a->tls);
    if (!e.ok()) return e;
    if (amp == std::string::npos) break;
    from = amp + 1;
  }
  if (a->master.empty()) return addressError("master=<name> needed after the sentinels");
  return Error();
}

// redis-sentinel://[[user]:password@]host:port[,host:port...][/db]?master=<name>,
// and rediss-sentinel:// the same over TLS, the TLS parameters beside master.
// The credentials end at the last "@", as in redis://; the query begins at
// the first "?" after them. The texts of a refusal quote nothing before the
// last "@", not even the form itself, whose "[[user]:password@" an address
// may hold as its credentials.
Error parseSentinelAddress(const std::string& address, bool tls, RedisAddress* out) {
  RedisAddress a;
  a.tls.on = tls;
  std::string rest = address.substr((tls ? kTlsSentinelScheme : kSentinelScheme).size());
  if (Error e = takeCredentials(&rest, &a); !e.ok()) return e;
  const auto question = rest.find('?');
  if (question == std::string::npos) {
    return addressError("master=<name> needed after the sentinels");
  }
  const std::string query = rest.substr(question + 1);
  if (Error e = tls ? takeTlsSentinelQuery(query, &a) : takeMasterName(query, &a); !e.ok()) {
    return e;
  }
  rest.resize(question);
  if (Error e = takeDatabase(&rest, &a); !e.ok()) return e;
  if (Error e = takeSentinels(rest, &a); !e.ok()) return e;
  *out = std::move(a);
  return Error();
}

// redis-cluster://[[user]:password@]host:port[,host:port...]: the seed
// nodes, comma-separated, none empty. A cluster has one database, so no
// "/db" follows. As for the sentinels, a refusal quotes neither the address
// nor the form.
Error parseClusterAddress(const std::string& address, bool tls, RedisAddress* out) {
  RedisAddress a;
  a.cluster = true;
  a.tls.on = tls;
  std::string rest = address.substr((tls ? kTlsClusterScheme : kClusterScheme).size());
  if (Error e = takeCredentials(&rest, &a); !e.ok()) return e;
  if (const auto question = rest.find('?'); tls && question != std::string::npos) {
    if (Error e = takeTlsQuery(rest.substr(question + 1), &a.tls); !e.ok()) return e;
    rest.resize(question);
  }
  if (rest.find_first_of("/?") != std::string::npos) {
    return addressError("a cluster address has no database or options");
  }
  size_t from = 0;
  for (;;) {
    const size_t comma = rest.find(',', from);
    const std::string seed = rest.substr(from, comma == std::string::npos ? comma : comma - from);
    if (seed.empty() || seed.find(':') == std::string::npos) {
      return addressError("host:port needed for each seed of redis-cluster://");
    }
    a.seeds.push_back(seed);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  a.hostPort = a.seeds.front();
  *out = std::move(a);
  return Error();
}

// rediss://[[user]:password@]host:port[/db][?parameters]: the credentials
// end at the last "@", the query begins at the first "?" after them.
Error parseTlsAddress(const std::string& address, RedisAddress* out) {
  RedisAddress a;
  a.tls.on = true;
  std::string rest = address.substr(kTlsScheme.size());
  if (Error e = takeCredentials(&rest, &a); !e.ok()) return e;
  if (const auto question = rest.find('?'); question != std::string::npos) {
    if (Error e = takeTlsQuery(rest.substr(question + 1), &a.tls); !e.ok()) return e;
    rest.resize(question);
  }
  if (Error e = takeDatabase(&rest, &a); !e.ok()) return e;
  if (rest.empty() || rest.find(':') == std::string::npos) {
    return addressError("host:port needed after rediss://");
  }
  a.hostPort = rest;
  *out = std::move(a);
  return Error();
}

}  // namespace

Error parseRedisAddress(const std::string& address, RedisAddress* out) {
  if (address.starts_with(kSentinelScheme)) return parseSentinelAddress(address, false, out);
  if (address.starts_with(kTlsSentinelScheme)) return parseSentinelAddress(address, true, out);
  if (address.starts_with(kClusterScheme)) return parseClusterAddress(address, false, out);
  if (address.starts_with(kTlsClusterScheme)) return parseClusterAddress(address, true, out);
  if (address.starts_with(kTlsScheme)) return parseTlsAddress(address, out);
  RedisAddress a;
  if (!address.starts_with(kScheme)) {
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
  // A local takes the number, so a bad port leaves both outputs untouched.
  int number = 0;
  if (!portNumber(hp.port, &number)) {
    return Error("dial tcp " + maskedAddress(hostPort) + ": unknown port", kRedisConn);
  }
  *host = hp.host.empty() ? "localhost" : std::string(hp.host);
  *port = number;
  return Error();
}

}  // namespace vardek
