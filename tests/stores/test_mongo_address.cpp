// The MongoDB address rules: the forms and option keys the "-m" option
// accepts, the parts the dial takes from them, and the text of each refusal.
// A refused address fails the dial at once, before any wait for a server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stores/mongo.h"

namespace vardek {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(MongoAddress, AcceptedForms) {
  struct Case {
    std::string uri;
    std::vector<std::string> hosts;
    std::string database, user, password;
    bool credentials;
    size_t options;
  };
  const Case cases[] = {
      {"mongodb://127.0.0.1:27018", {"127.0.0.1:27018"}, "", "", "", false, 0},
      {"127.0.0.1", {"127.0.0.1:27017"}, "", "", "", false, 0},
      {"mongodb://db.example.org/lastlogin",
       {"db.example.org:27017"},
       "lastlogin",
       "",
       "",
       false,
       0},
      {"mongodb://bob:p%40ss%3Aw@h1,h2:27019/mail?connect=direct&authSource=admin",
       {"h1:27017", "h2:27019"},
       "mail",
       "bob",
       "p@ss:w",
       true,
       2},
      {"bob@h", {"h:27017"}, "", "bob", "", true, 0},
      {"h/db?replicaSet=rs0;maxPoolSize=10;connect=replicaSet",
       {"h:27017"},
       "db",
       "",
       "",
       false,
       3},
      {"h?authMechanism=GSSAPI&gssapiServiceName=mongodb&maxPoolSize=+7",
       {"h:27017"},
       "",
       "",
       "",
       false,
       3},
      {"[::1]:27020,[fe80::1]", {"[::1]:27020", "[fe80::1]:27017"}, "", "", "", false, 0},
      {"h/?maxPoolSize=-1&&", {"h:27017"}, "", "", "", false, 1},
      {"h/db?tls=true&tlsCAFile=/etc/ca.pem&tlsCertificateKeyFile=/etc/c.pem&"
       "tlsCertificateKeyFilePassword=k&tlsAllowInvalidHostnames=false&tlsInsecure=false",
       {"h:27017"},
       "db",
       "",
       "",
       false,
       6},
      {"h?ssl=false", {"h:27017"}, "", "", "", false, 1},
      // Keys without regard to case, as connection strings have them.
      {"h?authsource=admin&TLS=false&MAXPOOLSIZE=3", {"h:27017"}, "", "", "", false, 3},
      // The write concern, with the driver's meaning.
      {"h?w=majority&wtimeoutMS=5000&journal=true", {"h:27017"}, "", "", "", false, 3},
      {"h?w=2&journal=false", {"h:27017"}, "", "", "", false, 2},
      {"h?W=majority&WTIMEOUTMS=5000&Journal=true", {"h:27017"}, "", "", "", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    MongoAddress a;
    Error e = parseMongoAddress(c.uri, &a);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(a.hosts, c.hosts);
    EXPECT_EQ(a.database, c.database);
    EXPECT_EQ(a.hasCredentials, c.credentials);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.options.size(), c.options);
  }
}

TEST(MongoAddress, RefusedFormsFailTheDialAtOnce) {
  const std::string refused[] = {
      "mongodb://127.0.0.1:27018/?foo=bar",
      "127.0.0.1?ssl=yes",
      "127.0.0.1?tls=1",
      "127.0.0.1?tlsInsecure=on",
      "127.0.0.1?tlsAllowInvalidHostnames=",
      "127.0.0.1?tlsCAFile",
      "127.0.0.1?tlsCertificateKeyFilePassword=secret&tlsFoo=1",
      "127.0.0.1?sslClientCertificateKeyPassword=secret",  // named by its key alone
      "bob:pa/ss@h/?tls=true&tlsCertificateKeyFilePassword=secret",
      "mongodb+srv://h/?tlsCertificateKeyFilePassword=secret;tls=true",
      "127.0.0.1?connect=auto",
      "127.0.0.1?=direct",
      "127.0.0.1?connect",
      "127.0.0.1?connect=",
      "127.0.0.1?maxPoolSize=ten",
      "127.0.0.1?maxPoolSize=1.5",
      // An unacknowledged insert would let an entry leave Redis unstored.
      "127.0.0.1?w=0",
      "127.0.0.1?w=-1",
      "127.0.0.1?w=all",
      "127.0.0.1?wtimeoutMS=soon",
      "127.0.0.1?journal=yes",
      ":secret@127.0.0.1",
      "@127.0.0.1",
      "",
      "mongodb://",
      "h1,,h2",
      "h:",
      "h:port",
      "h:70000",
      "[::1",
      "mongodb+srv://cluster.example.org",
      "bob:%zz@h",
  };
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    MongoAddress a;
    EXPECT_FALSE(parseMongoAddress(uri, &a).ok());
    auto start = Clock::now();
    std::shared_ptr<MongoHandle> h;
    Error e = MongoHandle::dial(uri, &h);
    EXPECT_LT(secondsSince(start), 1.0);
    ASSERT_FALSE(e.ok());
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
    EXPECT_EQ(h, nullptr);
  }
}

// Each host of the list by the host rule: the port added when none is
// given, and the text of every refusal, which names the host as written.
TEST(MongoAddress, HostRule) {
  struct Case {
    std::string host;
    std::string want;  // the host as kept, or the refusal's text
  };
  const Case cases[] = {
      {"h", "h:27017"},
      {"h:1", "h:1"},
      {"h:65535", "h:65535"},
      {"h:00001", "h:00001"},
      {"[::1]", "[::1]:27017"},
      {"[::1]:27020", "[::1]:27020"},
      {"[a[b]", "[a[b]:27017"},
      {"h:0", "mongodb address: bad port in host h:0"},
      {"h:00000", "mongodb address: bad port in host h:00000"},
      {"h:65536", "mongodb address: bad port in host h:65536"},
      {"h:123456", "mongodb address: bad port in host h:123456"},
      {"h:+1", "mongodb address: bad port in host h:+1"},
      {"h: 1", "mongodb address: bad port in host h: 1"},
      {"h::1", "mongodb address: bad port in host h::1"},
      {"a:b:1", "mongodb address: bad port in host a:b:1"},
      {"fe80::1", "mongodb address: bad port in host fe80::1"},
      {"[::1]:x", "mongodb address: bad port in host [::1]:x"},
      {"[::1]:1:2", "mongodb address: bad port in host [::1]:1:2"},
      {"[::1]:0", "mongodb address: bad port in host [::1]:0"},
      {"h:", "mongodb address: bad host h:"},
      {":1", "mongodb address: bad host :1"},
      {"::1", "mongodb address: bad host ::1"},
      {"a]", "mongodb address: bad host a]"},
      {"a[b:1", "mongodb address: bad host a[b:1"},
      {"[::1]x", "mongodb address: bad host [::1]x"},
      {"[a]b]:1", "mongodb address: bad host [a]b]:1"},
      {"[::1]:", "mongodb address: empty port in host [::1]:"},
      {"[]", "mongodb address: bad IPv6 host []"},
      {"[]:1", "mongodb address: bad IPv6 host []:1"},
      {"[", "mongodb address: bad IPv6 host ["},
      {"[::1", "mongodb address: bad IPv6 host [::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    MongoAddress a;
    Error e = parseMongoAddress("mongodb://" + c.host + "/db", &a);
    if (e.ok()) {
      EXPECT_EQ(a.hosts, std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

// The text of each refusal of the grammar. None quotes a password, the key
// file's password or an unknown option's value.
TEST(MongoAddress, RefusalTexts) {
  struct Case {
    std::string uri;
    std::string want;
  };
  const Case cases[] = {
      {"", "mongodb address: no host"},
      {"mongodb://", "mongodb address: no host"},
      {"bob@", "mongodb address: no host"},
      {"h1,,h2", "mongodb address: empty host"},
      {"h1,", "mongodb address: empty host"},
      {"mongodb+srv://u:pw@cluster.example.org/?tlsCertificateKeyFilePassword=kp",
       "mongodb address: unsupported scheme in "
       "mongodb+srv://u:xxxxx@cluster.example.org/?tlsCertificateKeyFilePassword=xxxxx"},
      {"h/a/b", "mongodb address: bad database name a/b"},
      {"@h", "mongodb address: empty user name"},
      {":pw@h", "mongodb address: empty user name"},
      {"bob:%zz@h", "mongodb address: bad percent escape in credentials"},
      {"b%g@h", "mongodb address: bad percent escape in credentials"},
      {"h?connect", "mongodb address: connection option must be key=value: connect"},
      {"h?=direct", "mongodb address: connection option must be key=value: =direct"},
      {"h?connect=", "mongodb address: connection option must be key=value: connect="},
      {"h?foo=secret", "mongodb address: unsupported connection URL option: foo"},
      {"h?tls=1", "mongodb address: bad value for tls (true or false): 1"},
      {"h?SSL=yes", "mongodb address: bad value for ssl (true or false): yes"},
      {"h?connect=auto", "mongodb address: unsupported value for connect: auto"},
      {"h?maxPoolSize=ten", "mongodb address: bad value for maxPoolSize: ten"},
      {"h?wtimeoutms=soon", "mongodb address: bad value for wtimeoutMS: soon"},
      {"h?w=0", "mongodb address: w=0 is refused: every insert must be acknowledged"},
      {"h?w=all", "mongodb address: bad value for w (majority or a number above 0): all"},
      {"h?journal=yes", "mongodb address: bad value for journal (true or false): yes"},
      // A password with an unescaped "/" cuts the address apart: the refusal
      // names the whole address, masked, and how to write such a password.
      {"bob:pa/ss@h/?tls=true&tlsCertificateKeyFilePassword=kp",
       "mongodb address: malformed address "
       "bob:xxxxx@h/?tls=true&tlsCertificateKeyFilePassword=xxxxx (a \"/\", \"?\" or \"@\" in a "
       "password must be written %2F, %3F or %40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    MongoAddress a;
    Error e = parseMongoAddress(c.uri, &a);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(), c.want);
  }
}

}  // namespace
}  // namespace vardek
