// Whole runs of the built binary with passwords in every address option: the
// password is shown as "xxxxx" wherever the address or an error about it is
// printed (standard output, standard error, the log), whether or not the
// address parses, and nothing else of any line changes.
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace vardek {
namespace {

using test::Home;
using test::maskTimes;
using test::Result;

// One letter, common words, and characters that need escaping in an address.
const std::vector<std::string> kPasswords = {
    "e", "p", "secret", "letmein", "S3cretPW", "p@ss", "p:w", "pa#ss", "p%40ss",
};
// Passwords whose "/" or "?" cuts a MongoDB address apart where it parses.
const std::vector<std::string> kCutting = {"S3c/ret", "pa?ss", "a/b?c"};

// Every "{pw}" in text replaced by pw.
std::string fill(std::string text, const std::string& pw) {
  for (size_t at = text.find("{pw}"); at != std::string::npos; at = text.find("{pw}", at)) {
    text.replace(at, 4, pw);
    at += pw.size();
  }
  return text;
}

std::string everything(const Result& r, const std::string& log) {
  return r.out + "\n" + r.err + "\n" + log;
}

// The password shows nowhere: not with its user name and "@" as in the
// address, and a password of four or more letters not at all.
void expectNoPassword(const std::string& text, const std::string& user, const std::string& pw) {
  EXPECT_EQ(text.find(user + ":" + pw + "@"), std::string::npos) << text;
  if (pw.size() >= 4) {
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
  }
}

class SecretsRun : public test::RunTest {
 protected:
  // A run that ends with 253 at the MongoDB dial; gives the log line(s)
  // after the Start line, times masked.
  std::string mongoFailure(const std::string& uri, const std::string& pw) {
    Home home;
    Result r = test::run(home.command({"-r", redisServer().address(), "-m", uri, "-H", "h"}));
    std::string log = home.log();
    EXPECT_EQ(r.status, 253) << uri;
    expectNoPassword(everything(r, log), "alice", pw);
    std::string masked = maskTimes(log);
    std::string start = "<T> " + home.startFields("h").line();
    EXPECT_TRUE(masked.starts_with(start)) << masked;
    return masked.substr(std::min(start.size(), masked.size()));
  }
};

// Addresses the MongoDB dial refuses before it reaches a server: the log line
// is the same for every password and shows the address masked.
TEST_F(SecretsRun, MongoAddressThatDoesNotParse) {
  struct Case {
    std::string uri;   // "{pw}" stands for the password
    std::string line;  // the log line after the Start line
  };
  const std::string bad = "<T> Mongodb connect Error:  mongodb address: ";
  const std::vector<Case> cases = {
      {"mongdb://alice:{pw}@127.0.0.1:27391",
       bad + "unsupported scheme in mongdb://alice:xxxxx@127.0.0.1:27391\n"},
      {"mongodb+srv://alice:{pw}@cluster.example.org",
       bad + "unsupported scheme in mongodb+srv://alice:xxxxx@cluster.example.org\n"},
      {"mongodb://alice:{pw}@127.0.0.1:27391/?bogusKey=1",
       bad + "unsupported connection URL option: bogusKey\n"},
      // A refused option is named by its key: its value may be a secret.
      {"mongodb://alice:{pw}@127.0.0.1:27391/?sslClientCertificateKeyPassword=KeyPw0rd",
       bad + "unsupported connection URL option: sslClientCertificateKeyPassword\n"},
  };
  const std::string hint =
      " (a \"/\", \"?\" or \"@\" in a password must be written %2F, %3F or %40)\n";
  for (const Case& c : cases) {
    for (const std::string& pw : kPasswords) {
      SCOPED_TRACE(fill(c.uri, pw));
      EXPECT_EQ(mongoFailure(fill(c.uri, pw), pw), c.line);
    }
  }
  // Cut apart at the "/" after the missing colon, or at the password's own
  // "/" or "?": the address is shown whole and masked, never its pieces.
  for (const std::string& pw : kPasswords) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(mongoFailure(fill("mongodb//alice:{pw}@127.0.0.1:27391", pw), pw),
              bad + "malformed address mongodb//alice:xxxxx@127.0.0.1:27391" + hint);
  }
  for (const std::string& pw : kCutting) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(mongoFailure(fill("mongodb://alice:{pw}@127.0.0.1:27391", pw), pw),
              bad + "malformed address mongodb://alice:xxxxx@127.0.0.1:27391" + hint);
  }
}

// The server refuses the credentials: its message reaches the log whole, the
// same for every password, with none of the password's letters replaced.
TEST_F(SecretsRun, ServerMessageIsNotMangled) {
  const std::string uri = mongoServer().uri();
  const std::string shape = "mongodb://alice:{pw}@" + uri.substr(uri.find("//") + 2);
  const std::string baseline = mongoFailure(fill(shape, "zzzzzz"), "zzzzzz");
  EXPECT_TRUE(std::regex_search(baseline, std::regex("^<T> Mongodb connect Error:  \\S")))
      << baseline;
  for (const std::string& pw : kPasswords) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(mongoFailure(fill(shape, pw), pw), baseline);
  }
}

// -i, -x and -r with credentials in one run: the Start line,
// the -D line of the InfluxDB report, the Xymon connect error and the Redis
// dial error show each address masked.
TEST_F(SecretsRun, ReportAndRedisAddresses) {
  struct Shape {
    std::string influx;       // "{pw}" stands for the password
    std::string influxError;  // the "Error:" line it gives; "" for none or one of
                              // the URL parser's, which depends on the password
    bool refused = false;     // refused at start with status 2
  };
  const int closed = test::freePort();
  const std::string port = std::to_string(closed);
  const std::vector<Shape> shapes = {
      {"http://bob:{pw}@127.0.0.1:" + port + "/db", ""},
      // Not http(s): refused at start, the address masked in the line.
      {"bob:{pw}@127.0.0.1:" + port, "", true},
  };
  const std::string xymon = "bob:{pw}@127.0.0.1:" + port;
  const std::string redis = "carol:{pw}@127.0.0.1:" + port;
  for (const Shape& s : shapes) {
    for (const std::string& pw : kPasswords) {
      const std::string influx = fill(s.influx, pw);
      SCOPED_TRACE(influx);
      Home home;
      Result r =
          test::run(home.command({"-r", fill(redis, pw), "-m", mongoServer().uri(), "-d", db(),
                                  "-H", "h", "-D", "-i", influx, "-x", fill(xymon, pw)}));
      std::string log = home.log();
      if (s.refused) {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(
            r.err.starts_with("invalid value \"" + fill(s.influx, "xxxxx") + "\" for flag -i: "))
            << r.err;
        expectNoPassword(everything(r, log), "bob", pw);
        continue;
      }
      // Redis cannot be reached: the run fails with 254 and says why on
      // standard error, with the address masked there too.
      ASSERT_EQ(r.status, 254) << r.out << r.err;
      expectNoPassword(everything(r, log), "bob", pw);
      expectNoPassword(everything(r, log), "carol", pw);
      EXPECT_NE(r.err.find("dial tcp " + fill(redis, "xxxxx") + ": "), std::string::npos) << r.err;

      test::StartFields f = home.startFields("h");
      f.Debug = "true";
      f.Influxdb = fill(s.influx, "xxxxx");
      f.Xymon = fill(xymon, "xxxxx");
      EXPECT_TRUE(r.out.starts_with(f.line())) << r.out;
      EXPECT_NE(maskTimes(log).find("<T> " + f.line()), std::string::npos) << log;
      // The -D text has no line end; an "Error:" line of the InfluxDB
      // report, or the Xymon debug line, follows right behind it.
      const std::string debug = "writing to influxdb server: " + f.Influxdb;
      const size_t at = r.out.find(debug);
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string next = r.out.substr(at + debug.size());
      if (s.influxError.empty()) {
        EXPECT_TRUE(next.starts_with("Sending:  ") || next.starts_with("Error: ") ||
                    next.starts_with("Influxdb write error: "))
            << next;
      } else {
        EXPECT_TRUE(next.starts_with(s.influxError + "Sending:  ")) << next;
      }
      EXPECT_NE(r.out.find("\nxymon connect error: dial tcp " + f.Xymon + ": "), std::string::npos)
          << r.out;
      EXPECT_NE(log.find(" xymon connect error: dial tcp " + f.Xymon + ": "), std::string::npos)
          << log;
      EXPECT_NE(log.find(" LLINDEX empty: dial tcp " + fill(redis, "xxxxx") + ": "),
                std::string::npos)
          << log;
    }
  }
}

// InfluxDB's query authentication: u and p are sent, and shown as "xxxxx"
// in the Start line, the -D line and the log.
TEST_F(SecretsRun, InfluxdbQueryPasswordIsMasked) {
  const std::string port = std::to_string(test::freePort());
  const std::string influx = "http://127.0.0.1:" + port + "/?u=admin&p=TopSecret";
  Home home;
  Result r = test::run(home.command(test::with(storeArgs(), {"-H", "h", "-D", "-i", influx})));
  const std::string log = home.log();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(everything(r, log).find("TopSecret"), std::string::npos) << everything(r, log);
  EXPECT_EQ(everything(r, log).find("admin"), std::string::npos) << everything(r, log);
  test::StartFields f = home.startFields("h");
  f.Debug = "true";
  f.Influxdb = "http://127.0.0.1:" + port + "/?u=xxxxx&p=xxxxx";
  EXPECT_TRUE(r.out.starts_with(f.line())) << r.out;
  EXPECT_NE(r.out.find("writing to influxdb server: " + f.Influxdb), std::string::npos) << r.out;
}

// A Redis whose AUTH was renamed answers with an error that quotes the start
// of the password; the refusal is shown by its code word alone, on standard
// error, in the log and in the Xymon status.
TEST_F(SecretsRun, RedisWithAuthRenamedShowsTheCodeWordAlone) {
  test::RedisServer renamed({"--rename-command", "AUTH", "\"\""});
  const std::string pw = "Hunter2Secret";
  Home home;
  const std::string xymonPort = std::to_string(test::freePort());
  Result r = test::run(
      home.command(test::with(storeArgs(), {"-r", "redis://:" + pw + "@" + renamed.address(), "-D",
                                            "-x", "127.0.0.1:" + xymonPort})));
  const std::string log = home.log();
  EXPECT_EQ(r.status, 254) << r.out << r.err;
  EXPECT_EQ(everything(r, log).find("Hunter2"), std::string::npos) << everything(r, log);
  EXPECT_EQ(r.err, "Redis error: ERR\n");
  EXPECT_NE(log.find(" LLINDEX empty: ERR\n"), std::string::npos) << log;
  EXPECT_NE(r.out.find("\nRedis error: ERR"), std::string::npos) << r.out;  // the Xymon status
}

// The store addresses from VARDEK_MONGO, VARDEK_REDIS, VARDEK_INFLUXDB and
// VARDEK_XYMON, none on the command line; and an option on the command line
// wins over its variable.
TEST_F(SecretsRun, StoreAddressesFromTheEnvironment) {
  const std::vector<std::string> stores = storeArgs();  // -r R -m M -d D -H H
  ASSERT_EQ(stores.size(), 8u);
  const std::string closed = "127.0.0.1:" + std::to_string(test::freePort());
  const int64_t now = test::nowSeconds();
  struct Case {
    std::string name;
    std::vector<std::string> env, args;
  };
  const std::vector<Case> cases = {
      {"every store from its variable",
       {"VARDEK_REDIS=" + stores[1], "VARDEK_MONGO=" + stores[3],
        "VARDEK_INFLUXDB=http://" + closed + "/?p=EnvSecret", "VARDEK_XYMON=" + closed},
       {}},
      {"the command line wins",
       {"VARDEK_REDIS=" + closed, "VARDEK_MONGO=mongodb://" + closed,
        "VARDEK_INFLUXDB=http://" + closed, "VARDEK_XYMON=" + closed},
       {"-r", stores[1], "-m", stores[3], "-i", "", "-x", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("env-alice", {"imap:" + std::to_string(now) + ":192.0.2.1"});
    Home home;
    test::Command cmd = home.command(test::with({"-d", stores[5], "-H", "h", "-D"}, c.args));
    cmd.env.insert(cmd.env.end(), c.env.begin(), c.env.end());
    Result r = test::run(cmd);
    const std::string log = home.log();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(redis().lrangeAll("env-alice"), std::vector<std::string>{test::kHead});
    EXPECT_EQ(everything(r, log).find("EnvSecret"), std::string::npos) << everything(r, log);
    const bool reports = c.args.empty();
    test::StartFields f = home.startFields("h");
    f.Debug = "true";
    f.Influxdb = reports ? "http://" + closed + "/?p=xxxxx" : "";
    f.Xymon = reports ? closed : "";
    EXPECT_TRUE(r.out.starts_with(f.line())) << r.out;
    EXPECT_EQ(r.out.find("xymon connect error: dial tcp " + closed) != std::string::npos, reports)
        << r.out;
  }
  EXPECT_EQ(byUser(db(), "lastlogin_" + test::monthKey(now))["env-alice"].size(), 2u);
}

}  // namespace
}  // namespace vardek
