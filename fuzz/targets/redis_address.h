// Fuzz target of the Redis address (-r) and the host:port rule of its dial.
// The input is the address. A refusal never shows the password; an accepted
// redis://, rediss://, redis-sentinel:// or redis-cluster:// address written
// back out from its parts reads again to the same parts, TLS on for
// rediss:// alone; the dial's split of its host:port takes exactly the
// ports of one to five digits up to 65535 and refuses the rest with the dial's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/address.h"
#include "check.h"
#include "stores/redis_address.h"
#include "stores/redis_error.h"

namespace vardek::fuzz {

// Letters and digits are encoded too, so the result holds only "%" and hex digits: "a:" becomes
// "%61%3A". No byte of a user, password, file name or master name can then be taken for a
// separator when the address is read again.
inline std::string percentEveryByte(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A db of -1 means the address named no database and writes no path, while 0 is written as "/0",
// so the two stay distinct on the way back.
inline std::string writeRedisAddress(const RedisAddress& a) {
  std::string uri = "redis://";
  // The flag decides, not the text: a present but empty password still writes ":" and "@", which
  // lets the callers compare hasPassword after the second parse.
  if (a.hasPassword) uri += percentEveryByte(a.user) + ":" + percentEveryByte(a.password) + "@";
  uri += a.hostPort;
  if (a.db >= 0) uri += "/" + std::to_string(a.db);
  return uri;
}

// Each part starts with "&", so the result can follow a first parameter as it is; a caller with no
// parameter before it must replace that first "&" by "?". With no TLS setting the result is empty.
inline std::string tlsQuery(const RedisTls& tls) {
  std::string query;
  if (!tls.caFile.empty()) query += "&tlsCAFile=" + percentEveryByte(tls.caFile);
  if (!tls.certKeyFile.empty()) {
    query += "&tlsCertificateKeyFile=" + percentEveryByte(tls.certKeyFile);
  }
  if (tls.allowInvalidHostnames) query += "&tlsAllowInvalidHostnames=true";
  return query;
}

// The master is written first and unconditionally, which gives the "&" parts of tlsQuery something
// to follow.
inline std::string writeSentinelAddress(const RedisAddress& a) {
  std::string uri = a.tls.on ? "rediss-sentinel://" : "redis-sentinel://";
  if (a.hasPassword) uri += percentEveryByte(a.user) + ":" + percentEveryByte(a.password) + "@";
  for (size_t i = 0; i < a.sentinels.size(); ++i) uri += (i == 0 ? "" : ",") + a.sentinels[i];
  if (a.db >= 0) uri += "/" + std::to_string(a.db);
  return uri + "?master=" + percentEveryByte(a.master) + tlsQuery(a.tls);
}

// A sentinel address leaves hostPort empty and carries its hosts in sentinels. The parts are
// checked first, then written out and parsed into a fresh RedisAddress that must match field by
// field.
inline void checkSentinelParts(const RedisAddress& a) {
  FUZZ_CHECK(a.hostPort.empty() && !a.sentinels.empty() && !a.master.empty());
  for (const std::string& s : a.sentinels) {
    // A host holding one of these would end the list early or split into two when the written
    // address is read again.
    FUZZ_CHECK(s.find_first_of("@/?,") == std::string::npos);
    std::string host;
    int port = -1;
    // Every sentinel must pass the same split that checkRedisHostPort tests for a single address.
    FUZZ_CHECK(splitRedisHostPort(s, &host, &port).ok());
  }
  FUZZ_CHECK(a.db >= -1 && a.db <= 999999999);
  // The writers drop user and password when the flag is off, so a value left in them would be lost
  // in the round trip.
  FUZZ_CHECK(a.hasPassword || (a.user.empty() && a.password.empty()));
  RedisAddress again;
  FUZZ_CHECK(parseRedisAddress(writeSentinelAddress(a), &again).ok());
  FUZZ_CHECK(again.sentinels == a.sentinels && again.master == a.master);
  FUZZ_CHECK(again.user == a.user && again.password == a.password);
  FUZZ_CHECK(again.hasPassword == a.hasPassword && again.db == a.db);
  FUZZ_CHECK(again.tls.on == a.tls.on && again.tls.caFile == a.tls.caFile);
  FUZZ_CHECK(again.tls.certKeyFile == a.tls.certKeyFile);
  FUZZ_CHECK(again.tls.allowInvalidHostnames == a.tls.allowInvalidHostnames);
}

inline std::string writeClusterAddress(const RedisAddress& a) {
  std::string uri = a.tls.on ? "rediss-cluster://" : "redis-cluster://";
  if (a.hasPassword) uri += percentEveryByte(a.user) + ":" + percentEveryByte(a.password) + "@";
  for (size_t i = 0; i < a.seeds.size(); ++i) uri += (i > 0 ? "," : "") + a.seeds[i];
  const std::string query = tlsQuery(a.tls);
  // Drops the leading "&" of the query: "&tlsCAFile=%2F" is appended as "?tlsCAFile=%2F".
  return query.empty() ? uri : uri + "?" + query.substr(1);
}

inline void checkClusterParts(const RedisAddress& a) {
  // hostPort repeats the first seed, so the checkRedisHostPort call at the end of
  // fuzzOneRedisAddress tests that seed. No database can be given here, and writeClusterAddress
  // writes none.
  FUZZ_CHECK(a.cluster && !a.seeds.empty() && a.hostPort == a.seeds.front() && a.db == -1);
  FUZZ_CHECK(a.sentinels.empty());
  for (const std::string& seed : a.seeds) {
    FUZZ_CHECK(seed.find(':') != std::string::npos);
    FUZZ_CHECK(seed.find_first_of("@/?,") == std::string::npos);
  }
  FUZZ_CHECK(a.hasPassword || (a.user.empty() && a.password.empty()));
  RedisAddress again;
  FUZZ_CHECK(parseRedisAddress(writeClusterAddress(a), &again).ok());
  FUZZ_CHECK(again.seeds == a.seeds && again.user == a.user);
  FUZZ_CHECK(again.password == a.password && again.hasPassword == a.hasPassword);
  FUZZ_CHECK(again.tls.on == a.tls.on && again.tls.caFile == a.tls.caFile);
  FUZZ_CHECK(again.tls.certKeyFile == a.tls.certKeyFile);
  FUZZ_CHECK(again.tls.allowInvalidHostnames == a.tls.allowInvalidHostnames);
}

inline std::string writeTlsAddress(const RedisAddress& a) {
  std::string uri = "rediss" + writeRedisAddress(a).substr(5);
  const std::string query = tlsQuery(a.tls);
  return query.empty() ? uri : uri + "?" + query.substr(1);
}

inline void checkTlsParts(const RedisAddress& a) {
  FUZZ_CHECK(a.tls.on && !a.cluster && a.seeds.empty() && a.sentinels.empty());
  FUZZ_CHECK(a.hostPort.find(':') != std::string::npos);
  FUZZ_CHECK(a.hostPort.find_first_of("@/?") == std::string::npos);
  FUZZ_CHECK(a.db >= -1 && a.db <= 999999999);
  FUZZ_CHECK(a.hasPassword || (a.user.empty() && a.password.empty()));
  RedisAddress again;
  FUZZ_CHECK(parseRedisAddress(writeTlsAddress(a), &again).ok());
  FUZZ_CHECK(again.hostPort == a.hostPort && again.user == a.user && again.db == a.db);
  FUZZ_CHECK(again.password == a.password && again.hasPassword == a.hasPassword);
  FUZZ_CHECK(again.tls.on && again.tls.caFile == a.tls.caFile);
  FUZZ_CHECK(again.tls.certKeyFile == a.tls.certKeyFile);
  FUZZ_CHECK(again.tls.allowInvalidHostnames == a.tls.allowInvalidHostnames);
}

// Picks the rules by the scheme of the input. Sentinel addresses never get here, as
// fuzzOneRedisAddress handles them first.
inline void checkRedisParts(const std::string& uri, const RedisAddress& a) {
  if (uri.starts_with("redis-cluster://") || uri.starts_with("rediss-cluster://")) {
    FUZZ_CHECK(a.tls.on == uri.starts_with("rediss-cluster://"));
    checkClusterParts(a);
    return;
  }
  if (uri.starts_with("rediss://")) {
    checkTlsParts(a);
    return;
  }
  FUZZ_CHECK(!a.tls.on);
  FUZZ_CHECK(!a.cluster && a.seeds.empty());
  if (!uri.starts_with("redis://")) {
    // Without a known scheme the whole input is the host:port and nothing is taken out of it, not
    // even text before an "@".
    FUZZ_CHECK(a.hostPort == uri);
    FUZZ_CHECK(!a.hasPassword && a.user.empty() && a.password.empty() && a.db == -1);
    return;
  }
  FUZZ_CHECK(a.hostPort.find(':') != std::string::npos);
  FUZZ_CHECK(a.hostPort.find_first_of("@/") == std::string::npos);
  FUZZ_CHECK(a.db >= -1 && a.db <= 999999999);
  FUZZ_CHECK(a.hasPassword || (a.user.empty() && a.password.empty()));
  RedisAddress again;
  FUZZ_CHECK(parseRedisAddress(writeRedisAddress(a), &again).ok());
  FUZZ_CHECK(again.hostPort == a.hostPort && again.user == a.user);
  FUZZ_CHECK(again.password == a.password && again.hasPassword == a.hasPassword);
  FUZZ_CHECK(again.db == a.db);
}

// host and port start as empty and -1, values that an accepted address may not leave behind, so
// the checks can tell a filled output from an untouched one.
inline void checkRedisHostPort(const std::string& hostPort) {
  std::string host;
  int port = -1;
  Error e = splitRedisHostPort(hostPort, &host, &port);
  const size_t colon = hostPort.rfind(':');
  if (!e.ok()) {
    FUZZ_CHECK(e.code() == kRedisConn);
    // The expected text is built with the masked form, since a hostPort without a scheme may still
    // hold a password.
    const std::string head = "dial tcp " + maskedAddress(hostPort) + ": ";
    FUZZ_CHECK(e.message() ==
               head + (colon == std::string::npos ? "missing port in address" : "unknown port"));
    FUZZ_CHECK(host.empty() && port == -1);
    // There is no port text to look at; colon + 1 would wrap to 0 and take the whole string as the
    // port.
    if (colon == std::string::npos) return;
    const std::string digits = hostPort.substr(colon + 1);
    // A refusal must have a cause: "65536" is too large and "006379" too long, but refusing "6379"
    // fails here. The order matters, as std::stoi throws on text without digits and on numbers
    // beyond int; it only sees one to five digits.
    FUZZ_CHECK(digits.empty() || digits.size() > 5 ||
               digits.find_first_not_of("0123456789") != std::string::npos ||
               std::stoi(digits) > 65535);
    return;
  }
  FUZZ_CHECK(colon != std::string::npos && !host.empty());
  // Port 0 is within the accepted range.
  FUZZ_CHECK(port >= 0 && port <= 65535);
  const std::string digits = hostPort.substr(colon + 1);
  FUZZ_CHECK(!digits.empty() && digits.size() <= 5);
  FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
  // Compared as numbers, so leading zeros are fine: "00080" must give 80.
  FUZZ_CHECK(std::stoi(digits) == port);
}

inline void fuzzOneRedisAddress(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  RedisAddress a;
  if (Error e = parseRedisAddress(uri, &a); !e.ok()) {
    FUZZ_CHECK(e.code() == kRedisConn);
    FUZZ_CHECK(e.message().starts_with("redis address: "));
    // The texts of a refusal quote no part of the address before its last
    // "@": masking the address's credentials in them changes nothing.
    FUZZ_CHECK(maskedText(e.message(), uri) == e.message());
    return;
  }
  // Returns before checkRedisHostPort, because hostPort is empty for these and each sentinel has
  // been split already.
  if (uri.starts_with("redis-sentinel://") || uri.starts_with("rediss-sentinel://")) {
    FUZZ_CHECK(a.tls.on == uri.starts_with("rediss-sentinel://"));
    checkSentinelParts(a);
    return;
  }
  checkRedisParts(uri, a);
  checkRedisHostPort(a.hostPort);
}

}  // namespace vardek::fuzz
