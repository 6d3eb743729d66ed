// The Redis address as -r takes it, and the host:port a dial connects to.
//
// Either host:port, used exactly as given, or
// redis://[[user]:password@]host:port[/db] with the user and password
// percent-decoded, or a set of sentinels and the name of the master they
// watch,
// redis-sentinel://[[user]:password@]host:port[,host:port...][/db]?master=<name>,
// whose credentials and database are the data servers' (the master's), or
// the seed nodes of a Redis Cluster,
// redis-cluster://[[user]:password@]host:port[,host:port...], credentials as
// in redis://. rediss:// is redis:// over TLS, with the TLS settings as
// query parameters named as the MongoDB address names them:
// rediss://[[user]:password@]host:port[/db][?tlsCAFile=<file>
// &tlsCertificateKeyFile=<file>&tlsAllowInvalidHostnames=true], and
// rediss-sentinel:// is redis-sentinel:// over TLS to the sentinels and to
// the master they name, the TLS parameters beside master=<name>. No text of
// an error here ever holds the password.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vardek {

// The TLS of a rediss:// or rediss-sentinel:// address; off for the other
// forms.
struct RedisTls {
  bool on = false;
  std::string caFile;       // empty: the system's CAs
  std::string certKeyFile;  // the client's certificate and key, PEM, in one file
  bool allowInvalidHostnames = false;
};

struct RedisAddress {
  std::string hostPort;  // what the dial connects to
  std::string user;      // the ACL user; empty: AUTH with the password alone
  std::string password;
  bool hasPassword = false;
  int64_t db = -1;  // SELECT this database when not negative
  // The sentinel form: the sentinels' host:port in the order given, and the
  // name of the master they watch (percent-decoded); hostPort stays empty,
  // each dial asks the sentinels for it.
  std::vector<std::string> sentinels;
  std::string master;
  // redis-cluster://: the seed nodes (host:port each, hostPort the first),
  // asked in turn for the slot map.
  bool cluster = false;
  std::vector<std::string> seeds;
  RedisTls tls;
};

// Parses an address; a redis://, redis-sentinel:// or redis-cluster://
// address that breaks its form is an error (with the dial's error code, kRedisConn). Any other
// text is taken as host:port unchanged.
Error parseRedisAddress(const std::string& address, RedisAddress* out);

// host:port exactly as configured, no default port added: the host without
// the brackets of "[::1]", "localhost" when empty; the port one to five
// digits up to 65535 (zero included: the connect refuses it). The errors
// are the dial's ("dial tcp <address>: missing port in address", "...:
// unknown port"), with the address masked; *host and *port are set only on
// success.
Error splitRedisHostPort(const std::string& hostPort, std::string* host, int* port);

}  // namespace vardek
