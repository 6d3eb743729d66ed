// The Redis address as -r takes it (the plain host:port, the redis:// form
// with credentials and a database) and the host:port rule of the dial. Pure
// functions; no server needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stores/redis_address.h"
#include "stores/redis_error.h"

namespace vardek {
namespace {

TEST(RedisAddress, AcceptedFormsGiveTheirParts) {
  struct Case {
    std::string address, hostPort, user, password;
    bool hasPassword;
    int64_t db;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379", "", "", false, -1},
      // The plain form is taken exactly as it stands, whatever it holds.
      {"u:p@h:1", "u:p@h:1", "", "", false, -1},
      {"h", "h", "", "", false, -1},
      {"redis://h:6380", "h:6380", "", "", false, -1},
      {"redis://h:6380/", "h:6380", "", "", false, -1},
      {"redis://:pw@h:1/3", "h:1", "", "pw", true, 3},
      {"redis://u:@h:1", "h:1", "u", "", true, -1},
      {"redis://h:1/999999999", "h:1", "", "", false, 999999999},
      {"redis://h:1/007", "h:1", "", "", false, 7},
      {"redis://worker:p%40ss%3Aw%2F@h:1", "h:1", "worker", "p@ss:w/", true, -1},
      {"redis://:p@ss/w:rd@[::1]:7/0", "[::1]:7", "", "p@ss/w:rd", true, 0},
      // The port is the dial's to check.
      {"redis://h:x", "h:x", "", "", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(a.hostPort, c.hostPort);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.hasPassword, c.hasPassword);
    EXPECT_EQ(a.db, c.db);
  }
}

TEST(RedisAddress, RefusedFormsNeverShowThePassword) {
  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"redis://secret@h:1",
       "redis address: credentials need a password: redis://[[user]:password@]host:port"},
      {"redis://:secret@h", "redis address: host:port needed after redis://"},
      {"redis://:secret@", "redis address: host:port needed after redis://"},
      {"redis://:secret@/1", "redis address: host:port needed after redis://"},
      {"redis://:secret@h:1/x", "redis address: bad database number: x"},
      {"redis://:secret@h:1/-1", "redis address: bad database number: -1"},
      {"redis://:secret@h:1/1234567890", "redis address: bad database number: 1234567890"},
      {"redis://:sec%zzret@h:1", "redis address: bad percent escape in the credentials"},
      {"redis://u%zz:secret@h:1", "redis address: bad percent escape in the credentials"},
      {"rediss://:secret@h:1?tlsInsecure=true",
       "redis address: unknown parameter \"tlsInsecure\" (tlsCAFile, tlsCertificateKeyFile, "
       "tlsAllowInvalidHostnames)"},
      {"rediss://:secret@h:1?tlsCAFile",
       "redis address: bad parameter \"tlsCAFile\": key=value needed"},
      {"rediss://:secret@h:1?tlsCAFile=", "redis address: tlsCAFile needs a file"},
      {"rediss://:secret@h:1?tlsCAFile=a%zz",
       "redis address: bad parameter \"tlsCAFile\": key=value needed"},
      {"rediss://:secret@h:1?tlsAllowInvalidHostnames=yes",
       "redis address: tlsAllowInvalidHostnames is true or false"},
      {"rediss://:secret@h:1?tlsCAFile=a&", "redis address: bad parameter \"\": key=value needed"},
      {"rediss://:secret@h:1/x?tlsCAFile=a", "redis address: bad database number: x"},
      {"rediss://:secret@h?tlsCAFile=a", "redis address: host:port needed after rediss://"},
      {"rediss://secret@h:1",
       "redis address: credentials need a password: redis://[[user]:password@]host:port"},
      {"rediss-sentinel://:secret@h:1?tlsCAFile=a",
       "redis address: master=<name> needed after the sentinels"},
      {"rediss-sentinel://:secret@h:1", "redis address: master=<name> needed after the sentinels"},
      {"rediss-sentinel://:secret@h:1?master=m&tlsInsecure=true",
       "redis address: unknown parameter \"tlsInsecure\" (tlsCAFile, tlsCertificateKeyFile, "
       "tlsAllowInvalidHostnames)"},
      {"rediss-sentinel://:secret@h:1?master=", "redis address: empty master name"},
      {"rediss-sentinel://:secret@h?master=m", "redis address: bad sentinel host:port \"h\""},
      {"rediss-cluster://:secret@h:1,h:2/0",
       "redis address: a cluster address has no database or options"},
      {"rediss-cluster://:secret@h:1,h:2?master=m",
       "redis address: unknown parameter \"master\" (tlsCAFile, tlsCertificateKeyFile, "
       "tlsAllowInvalidHostnames)"},
      {"redis-cluster://:secret@h:1?tlsCAFile=a",
       "redis address: a cluster address has no database or options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    a.hostPort = "untouched";
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.code(), kRedisConn);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(a.hostPort, "untouched");
  }
}

// The seed nodes of a cluster, with the credentials of the redis:// form;
// the plain forms are no cluster.
// rediss:// is redis:// over TLS, with the TLS settings in the query; the
// other forms leave TLS off.
TEST(RedisAddress, TlsFormGivesItsSettings) {
  struct Case {
    std::string address, hostPort, password;
    int64_t db;
    RedisTls tls;
  };
  const Case cases[] = {
      {"redis://h:1", "h:1", "", -1, {}},
      {"h:1", "h:1", "", -1, {}},
      {"rediss://h:1", "h:1", "", -1, {true, "", "", false}},
      {"rediss://:p?w@h:1/2", "h:1", "p?w", 2, {true, "", "", false}},
      {"rediss://:pw@h:1/2?tlsCAFile=/etc/ca%20file.pem",
       "h:1",
       "pw",
       2,
       {true, "/etc/ca file.pem", "", false}},
      {"rediss://h:1?tlsCertificateKeyFile=c.pem&tlsCAFile=ca.pem&tlsAllowInvalidHostnames=true",
       "h:1",
       "",
       -1,
       {true, "ca.pem", "c.pem", true}},
      {"rediss://h:1?tlsAllowInvalidHostnames=false", "h:1", "", -1, {true, "", "", false}},
      {"redis-sentinel://h:1?master=m", "", "", -1, {}},
      {"rediss-sentinel://:pw@h:1,h:2/3?tlsCAFile=ca.pem&master=m%26n",
       "",
       "pw",
       3,
       {true, "ca.pem", "", false}},
      {"rediss-sentinel://h:1?master=m&tlsAllowInvalidHostnames=true",
       "",
       "",
       -1,
       {true, "", "", true}},
      {"redis-cluster://h:1,h:2", "h:1", "", -1, {}},
      {"rediss-cluster://:pw@h:1,h:2?tlsCAFile=ca.pem",
       "h:1",
       "pw",
       -1,
       {true, "ca.pem", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(a.hostPort, c.hostPort);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.db, c.db);
    EXPECT_EQ(a.tls.on, c.tls.on);
    EXPECT_EQ(a.tls.caFile, c.tls.caFile);
    EXPECT_EQ(a.tls.certKeyFile, c.tls.certKeyFile);
    EXPECT_EQ(a.tls.allowInvalidHostnames, c.tls.allowInvalidHostnames);
  }
}

TEST(RedisAddress, ClusterFormGivesItsSeeds) {
  struct Case {
    std::string address;
    std::vector<std::string> seeds;
    std::string user, password;
  };
  const Case cases[] = {
      {"redis-cluster://h:1", {"h:1"}, "", ""},
      {"redis-cluster://h:1,g:2,[::1]:3", {"h:1", "g:2", "[::1]:3"}, "", ""},
      {"redis-cluster://worker:p%40ss%2C@h:1,g:2", {"h:1", "g:2"}, "worker", "p@ss,"},
      {"redis-cluster://:a,b@c@h:1", {"h:1"}, "", "a,b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(a.cluster);
    EXPECT_EQ(a.seeds, c.seeds);
    EXPECT_EQ(a.hostPort, c.seeds.front());
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.hasPassword, !c.password.empty() || !c.user.empty());
    EXPECT_EQ(a.db, -1);
  }
  for (const char* plain : {"h:1", "redis://h:1"}) {
    RedisAddress a;
    ASSERT_TRUE(parseRedisAddress(plain, &a).ok());
    EXPECT_FALSE(a.cluster);
    EXPECT_TRUE(a.seeds.empty());
  }
}

TEST(RedisAddress, RefusedClusterFormsNeverShowThePassword) {
  const std::string seeds = "redis address: host:port needed for each seed of redis-cluster://";
  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"redis-cluster://", seeds},
      {"redis-cluster://:secret@", seeds},
      {"redis-cluster://:secret@h", seeds},
      {"redis-cluster://:secret@h:1,", seeds},
      {"redis-cluster://:secret@h:1,,g:2", seeds},
      {"redis-cluster://:secret@,h:1", seeds},
      {"redis-cluster://secret@h:1",
       "redis address: credentials need a password: redis://[[user]:password@]host:port"},
      {"redis-cluster://:sec%zret@h:1", "redis address: bad percent escape in the credentials"},
      {"redis-cluster://:secret@h:1/0",
       "redis address: a cluster address has no database or options"},
      {"redis-cluster://:secret@h:1?x=y",
       "redis address: a cluster address has no database or options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    a.hostPort = "untouched";
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.code(), kRedisConn);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
    EXPECT_EQ(a.hostPort, "untouched");
  }
}

// The dial's port rule: one to five digits, leading zeros allowed, up to
// 65535, zero included; the host loses its brackets and is localhost when
// empty. Errors quote the address masked.
TEST(RedisAddress, HostPortOfTheDial) {
  struct Case {
    std::string hostPort;
    std::string host;  // empty: refused with message
    int port;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, ""},
      {"[::1]:7", "::1", 7, ""},
      {":6379", "localhost", 6379, ""},
      {"h:0", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:00080", "h", 80, ""},
      {"a:b:1", "a:b", 1, ""},
      {"h", "", 0, "dial tcp h: missing port in address"},
      {"u:secret@h", "", 0, "dial tcp u:xxxxx@h: unknown port"},
      {"h:", "", 0, "dial tcp h:: unknown port"},
      {"h:65536", "", 0, "dial tcp h:65536: unknown port"},
      {"h:000001", "", 0, "dial tcp h:000001: unknown port"},
      {"h:+1", "", 0, "dial tcp h:+1: unknown port"},
      {"h:redis", "", 0, "dial tcp h:redis: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostPort);
    std::string host = "untouched";
    int port = -1;
    Error e = splitRedisHostPort(c.hostPort, &host, &port);
    if (c.host.empty()) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), kRedisConn);
      EXPECT_EQ(host, "untouched");
      EXPECT_EQ(port, -1);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(RedisAddress, SentinelFormGivesTheSentinelsAndTheMaster) {
  struct Case {
    std::string address;
    std::vector<std::string> sentinels;
    std::string master, user, password;
    bool hasPassword;
    int64_t db;
  };
  const Case cases[] = {
      {"redis-sentinel://h:26379?master=mymaster", {"h:26379"}, "mymaster", "", "", false, -1},
      {"redis-sentinel://a:1,b:2,[::1]:3/4?master=m",
       {"a:1", "b:2", "[::1]:3"},
       "m",
       "",
       "",
       false,
       4},
      {"redis-sentinel://:pw@a:1/?master=m", {"a:1"}, "m", "", "pw", true, -1},
      // The password may hold "@", "/", "?" and "," unescaped: the last "@"
      // ends it.
      {"redis-sentinel://u:p@s/s?w,d@a:1,b:2?master=m",
       {"a:1", "b:2"},
       "m",
       "u",
       "p@s/s?w,d",
       true,
       -1},
      {"redis-sentinel://wo%72ker:p%40ss@a:1/0?master=m%26n%3Fo",
       {"a:1"},
       "m&n?o",
       "worker",
       "p@ss",
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(a.hostPort, "");
    EXPECT_EQ(a.sentinels, c.sentinels);
    EXPECT_EQ(a.master, c.master);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.hasPassword, c.hasPassword);
    EXPECT_EQ(a.db, c.db);
  }
}

TEST(RedisAddress, RefusedSentinelFormsNeverShowThePassword) {
  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"redis-sentinel://:secret@a:1", "redis address: master=<name> needed after the sentinels"},
      // No text quotes the form itself, which an address may hold as its
      // credentials.
      {"redis-sentinel://[[user]:secret@]h:1",
       "redis address: master=<name> needed after the sentinels"},
      {"redis-sentinel://:secret@a:1?", "redis address: the query must be master=<name>"},
      {"redis-sentinel://:secret@a:1?name=m", "redis address: the query must be master=<name>"},
      {"redis-sentinel://:secret@a:1?master=m&db=1",
       "redis address: the query must be master=<name>"},
      {"redis-sentinel://:secret@a:1?master=", "redis address: empty master name"},
      {"redis-sentinel://:secret@a:1?master=m%z",
       "redis address: bad percent escape in the master's name"},
      {"redis-sentinel://:secret@?master=m", "redis address: bad sentinel host:port \"\""},
      {"redis-sentinel://:secret@a:1,?master=m", "redis address: bad sentinel host:port \"\""},
      {"redis-sentinel://:secret@a:1,,b:2?master=m", "redis address: bad sentinel host:port \"\""},
      {"redis-sentinel://:secret@a?master=m", "redis address: bad sentinel host:port \"a\""},
      {"redis-sentinel://:secret@a:1,b:x?master=m",
       "redis address: bad sentinel host:port \"b:x\""},
      {"redis-sentinel://:secret@a:1/x?master=m", "redis address: bad database number: x"},
      {"redis-sentinel://secret@a:1?master=m",
       "redis address: credentials need a password: redis://[[user]:password@]host:port"},
      {"redis-sentinel://:sec%zzret@a:1?master=m",
       "redis address: bad percent escape in the credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RedisAddress a;
    a.hostPort = "untouched";
    Error e = parseRedisAddress(c.address, &a);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.code(), kRedisConn);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
    EXPECT_EQ(a.hostPort, "untouched");
    EXPECT_EQ(a.sentinels, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vardek
