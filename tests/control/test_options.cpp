#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <span>
#include <string_view>

#include "control/defaults.h"
#include "control/options.h"
#include "control/run_lines.h"

namespace vardek {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a/b/", "a/b"},
      {"//a//b//", "/a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/opt/a/../b", "/opt/b"},
      {"/srv/./bin/", "/srv/bin"},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(DeriveDefaults, FromArgv0AndWorkingDirectory) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* currentPath;
    const char* exe;
  };
  const Case cases[] = {
      {"vardek", "/srv", "/srv", "vardek"},
      {"./bin/vardek", "/srv", "/srv/bin", "vardek"},
      {"bin//vardek", "/srv/", "/srv/bin", "vardek"},
      {"../x/vardek", "/srv/app", "/srv/x", "vardek"},
      {"/opt/a/../b/vardek", "/ignored", "/opt/b", "vardek"},
      {"/opt/vardek/vardek", "/ignored", "/opt/vardek", "vardek"},
      {"/vardek", "/ignored", "/", "vardek"},
      {"./vardek-2", "/", "/", "vardek-2"},
      {"", "/srv", "/srv", ""},
  };
  for (const Case& c : cases) {
    Options o;
    deriveDefaults(&o, c.argv0, c.cwd);
    const std::string base = std::string(c.currentPath) == "/" ? "" : c.currentPath;
    EXPECT_EQ(o.CurrentPath, c.currentPath) << c.argv0;
    EXPECT_EQ(o.Exe, c.exe) << c.argv0;
    EXPECT_EQ(o.LogFile, base + "/log/vardek.log") << c.argv0;
    EXPECT_EQ(o.Pidfile, base + "/run/" + c.exe + ".pid") << c.argv0;
  }
}

TEST(DeriveDefaults, RelativeDirectoryUsesTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  Options o;
  ASSERT_TRUE(deriveDefaults(&o, "sub/vardek").ok());
  Options expected;
  deriveDefaults(&expected, "sub/vardek", buf);
  EXPECT_EQ(o.CurrentPath, expected.CurrentPath);
  EXPECT_EQ(o.Pidfile, expected.Pidfile);
}

TEST(Options, StaticDefaults) {
  Options o;
  Dbs d;
  EXPECT_EQ(o.RedisTTL, std::chrono::hours(487 * 24));
  EXPECT_EQ(o.MaxLogins, -1);
  EXPECT_EQ(o.Concurrent, 1);
  EXPECT_EQ(o.MaxError, 100);
  EXPECT_EQ(o.BatchSize, 1);
  EXPECT_EQ(d.MongoUri, "mongodb://127.0.0.1:27018");
  EXPECT_EQ(d.Database, "lastlogin");
  EXPECT_EQ(d.RedisUri, "127.0.0.1:6379");
}

TEST(FormatOptions, StartLineRecord) {
  Options o;
  deriveDefaults(&o, "/opt/vardek/vardek", "/");
  o.Hostname = "mx1";
  EXPECT_EQ(formatOptions(o),
            "{RedisTTL:11688h0m0s CurrentPath:/opt/vardek Exe:vardek "
            "LogFile:/opt/vardek/log/vardek.log ConfigFile: Timeout:0 MaxLogins:-1 Debug:false "
            "Version:false Concurrent:1 MaxError:100 Xymon: Influxdb: Hostname:mx1 "
            "Month: Pidfile:/opt/vardek/run/vardek.pid}");
  o.Timeout = std::chrono::milliseconds(-1500);
  o.RedisTTL = std::chrono::seconds(90);
  o.Debug = true;
  o.MaxLogins = 8;
  o.Month = "1703";
  // The newer options (-b, -check, -metrics) stay out of the line, whose
  // fields log readers parse.
  o.BatchSize = 50;
  EXPECT_EQ(formatOptions(o),
            "{RedisTTL:1m30s CurrentPath:/opt/vardek Exe:vardek "
            "LogFile:/opt/vardek/log/vardek.log ConfigFile: Timeout:-1.5s MaxLogins:8 Debug:true "
            "Version:false Concurrent:1 MaxError:100 Xymon: Influxdb: Hostname:mx1 "
            "Month:1703 Pidfile:/opt/vardek/run/vardek.pid}");
}

TEST(FormatOptions, InfluxdbPasswordIsMasked) {
  Options o;
  o.Influxdb = "https://stats:s3cret@influx.example.org:8086/db?x=1";
  const std::string line = formatOptions(o);
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find(" Influxdb:https://stats:xxxxx@influx.example.org:8086/db?x=1 "),
            std::string::npos)
      << line;
  o.Influxdb = "http://influx:8086";
  EXPECT_NE(formatOptions(o).find(" Influxdb:http://influx:8086 "), std::string::npos);
  // InfluxDB's query authentication: u and p are masked too.
  o.Influxdb = "http://influx:8086/?db=x&u=admin&p=TopSecret";
  EXPECT_NE(formatOptions(o).find(" Influxdb:http://influx:8086/?db=x&u=xxxxx&p=xxxxx "),
            std::string::npos)
      << formatOptions(o);
}

struct Parsed {
  Options o;
  Dbs d;
  ParseResult r;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  deriveDefaults(&p.o, "/opt/vardek/vardek", "/");
  p.r = parseArgs(args, &p.o, &p.d);
  return p;
}

TEST(ParseArgs, AcceptedCommandLines) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Options&, const Dbs&)> check;
  };
  const Options defaults = parse({}).o;
  const Case cases[] = {
      {{},
       [&](const Options& o, const Dbs& d) {
         EXPECT_EQ(formatOptions(o), formatOptions(defaults));
         EXPECT_EQ(d.MongoUri, "mongodb://127.0.0.1:27018");
       }},
      {{"-D=false"}, [](const Options& o, const Dbs&) { EXPECT_FALSE(o.Debug); }},
      {{"-D=T", "-v=1"},
       [](const Options& o, const Dbs&) {
         EXPECT_TRUE(o.Debug);
         EXPECT_TRUE(o.Version);
       }},
      {{"-D", "-D=False"}, [](const Options& o, const Dbs&) { EXPECT_FALSE(o.Debug); }},
      {{"-v"}, [](const Options& o, const Dbs&) { EXPECT_TRUE(o.Version); }},
      {{"-L", "010"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.MaxLogins, 8); }},
      {{"-L", "0x10", "-E", "-3"},
       [](const Options& o, const Dbs&) {
         EXPECT_EQ(o.MaxLogins, 16);
         EXPECT_EQ(o.MaxError, -3);
       }},
      {{"-T", "-5m"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Timeout, minutes(-5)); }},
      {{"-t", "1.5h", "-T=0"},
       [](const Options& o, const Dbs&) {
         EXPECT_EQ(o.RedisTTL, minutes(90));
         EXPECT_EQ(o.Timeout.count(), 0);
       }},
      {{"-c=4"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 4); }},
      {{"--c=4"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 4); }},
      {{"--c", "4"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 4); }},
      {{"-c", "4", "-c", "7"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 7); }},
      {{"-c", "0"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 0); }},
      {{"-c", "500"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 500); }},
      {{"-x", "-y"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Xymon, "-y"); }},
      {{"-i=http://a:8086", "-H", ""},
       [](const Options& o, const Dbs&) {
         EXPECT_EQ(o.Influxdb, "http://a:8086");
         EXPECT_EQ(o.Hostname, "");
       }},
      {{"-H", "a=b", "-x=c=d"},
       [](const Options& o, const Dbs&) {
         EXPECT_EQ(o.Hostname, "a=b");
         EXPECT_EQ(o.Xymon, "c=d");
       }},
      {{"-m", "mongodb://h:1", "-d", "db", "-r", "h:2"},
       [](const Options&, const Dbs& d) {
         EXPECT_EQ(d.MongoUri, "mongodb://h:1");
         EXPECT_EQ(d.Database, "db");
         EXPECT_EQ(d.RedisUri, "h:2");
       }},
      {{"-c", "2", "--"}, [](const Options& o, const Dbs&) { EXPECT_EQ(o.Concurrent, 2); }},
      // The shortest expiry and the edges of a database name MongoDB takes.
      {{"-t", "1s", "-d", std::string(63, 'a')},
       [](const Options& o, const Dbs& d) {
         EXPECT_EQ(o.RedisTTL, std::chrono::seconds(1));
         EXPECT_EQ(d.Database, std::string(63, 'a'));
       }},
      {{"-d", "", "-i", "HTTPS://a:8086"},
       [](const Options& o, const Dbs& d) {
         EXPECT_EQ(d.Database, "");
         EXPECT_EQ(o.Influxdb, "HTTPS://a:8086");
       }},
      {{"-l", "rel/../x.log", "-p", "p.pid"},
       [](const Options& o, const Dbs&) {
         EXPECT_EQ(o.LogFile, "rel/../x.log");
         EXPECT_EQ(o.Pidfile, "p.pid");
         EXPECT_EQ(o.CurrentPath, "/opt/vardek");
       }},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.r.next, ParseResult::Next::Run);
    EXPECT_EQ(p.r.errorLine, "");
    c.check(p.o, p.d);
  }
}

TEST(ParseArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-z"}, "flag provided but not defined: -z\n"},
      {{"--zz=1"}, "flag provided but not defined: -zz\n"},
      {{"-V"}, "flag provided but not defined: -V\n"},
      {{"-c", "1", "-q", "-c", "x"}, "flag provided but not defined: -q\n"},
      {{"---c"}, "bad flag syntax: ---c\n"},
      {{"-=c"}, "bad flag syntax: -=c\n"},
      {{"--=x"}, "bad flag syntax: --=x\n"},
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"-x"}, "flag needs an argument: -x\n"},
      {{"-D", "-T"}, "flag needs an argument: -T\n"},
      {{"-c", "x"}, "invalid value \"x\" for flag -c: parse error\n"},
      {{"-v", "-c", "x"}, "invalid value \"x\" for flag -c: parse error\n"},
      {{"-c="}, "invalid value \"\" for flag -c: parse error\n"},
      {{"-L", "08"}, "invalid value \"08\" for flag -L: parse error\n"},
      {{"-E", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -E: value out of range\n"},
      {{"-c", "-1"}, "invalid value \"-1\" for flag -c: must be between 0 and 500\n"},
      {{"-c", "501"}, "invalid value \"501\" for flag -c: must be between 0 and 500\n"},
      {{"-b", "0"}, "invalid value \"0\" for flag -b: must be between 1 and 1000\n"},
      {{"-b", "1001"}, "invalid value \"1001\" for flag -b: must be between 1 and 1000\n"},
      {{"-T", "5"}, "invalid value \"5\" for flag -T: parse error\n"},
      {{"-t", "1d"}, "invalid value \"1d\" for flag -t: parse error\n"},
      {{"-t", "9999999h"}, "invalid value \"9999999h\" for flag -t: parse error\n"},
      {{"-lease", "9.999s"},
       "invalid value \"9.999s\" for flag -lease: must be 0 or at least 10s\n"},
      {{"-lease", "-1m"}, "invalid value \"-1m\" for flag -lease: must be 0 or at least 10s\n"},
      {{"-T", "a\tb\xff"}, "invalid value \"a\\tb\\xff\" for flag -T: parse error\n"},
      {{"-D=yes"}, "invalid boolean value \"yes\" for -D: parse error\n"},
      // A word that is not an option would drop every option after it.
      {{"-c", "4", "extra", "-T", "1h"}, "argument \"extra\" is not an option\n"},
      {{"-D", "true", "-c", "2", "-x", "host"}, "argument \"true\" is not an option\n"},
      {{"-", "-c", "4"}, "argument \"-\" is not an option\n"},
      {{"--", "-c", "4"}, "argument \"-c\" is not an option\n"},
      {{"-c", "2", "--", "x"}, "argument \"x\" is not an option\n"},
      // An expiry below one second would be "expire 0": the list deleted.
      {{"-t", "500ms"}, "invalid value \"500ms\" for flag -t: must be at least 1s\n"},
      {{"-t", "0"}, "invalid value \"0\" for flag -t: must be at least 1s\n"},
      {{"-t", "-5s"}, "invalid value \"-5s\" for flag -t: must be at least 1s\n"},
      {{"-t", "9223372036854775808ns9223372036854775808ns"},
       "invalid value \"9223372036854775808ns9223372036854775808ns\" for flag -t: parse error\n"},
      // Database names MongoDB refuses: every insert of the run would fail.
      {{"-d", "bad$db"},
       "invalid value \"bad$db\" for flag -d: a database name holds none of / \\ . space \" $ * "
       "< > : | ? NUL\n"},
      {{"-d", "bad.db"},
       "invalid value \"bad.db\" for flag -d: a database name holds none of / \\ . space \" $ * "
       "< > : | ? NUL\n"},
      {{"-d", std::string(64, 'a')},
       "invalid value \"" + std::string(64, 'a') +
           "\" for flag -d: a database name is at most 63 bytes\n"},
      {{"-i", "ftp://a:8086"},
       "invalid value \"ftp://a:8086\" for flag -i: the address must start with http:// or "
       "https://\n"},
      {{"-i", "a:8086"},
       "invalid value \"a:8086\" for flag -i: the address must start with http:// or "
       "https://\n"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error\n"},
      {{"-v=\n"}, "invalid boolean value \"\\n\" for -v: parse error\n"},
      // Names that go into report lines and tags as they are.
      {{"-H", "mx1\nStop"},
       "invalid value \"mx1\\nStop\" for flag -H: holds a control character or a backslash\n"},
      {{"-H", "mx1\x1b[2J"},
       "invalid value \"mx1\\x1b[2J\" for flag -H: holds a control character or a backslash\n"},
      {{"-H=mx1\x7f"},
       "invalid value \"mx1\\x7f\" for flag -H: holds a control character or a backslash\n"},
      {{"-d", "db\xc2\x9b"},
       "invalid value \"db\\u009b\" for flag -d: holds a control character or a backslash\n"},
      {{"-H", "mx1\\"},
       "invalid value \"mx1\\\\\" for flag -H: holds a control character or a backslash\n"},
      {{"-d", "a\tb"},
       "invalid value \"a\\tb\" for flag -d: holds a control character or a backslash\n"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.r.next, ParseResult::Next::Usage);
    EXPECT_EQ(p.r.errorLine, c.line);
  }
}

// The store addresses from the environment, each into its own field; an
// empty variable counts as unset, and an option on the command line wins.
TEST(ApplyEnvironment, StoreAddressesAndTheCommandLineWins) {
  static const std::map<std::string, std::string> env = {
      {"VARDEK_MONGO", "mongodb://u:pw@db:27017"},
      {"VARDEK_REDIS", "redis://:pw@cache:6379"},
      {"VARDEK_INFLUXDB", "http://influx:8086/?p=pw"},
      {"VARDEK_XYMON", "xymon:1984"},
      {"VARDEK_HOSTNAME", "not-an-option"},
  };
  const EnvironmentLookup lookup = [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Parsed p;
  EXPECT_EQ(applyEnvironment(lookup, &p.o, &p.d).next, ParseResult::Next::Run);
  EXPECT_EQ(p.d.MongoUri, "mongodb://u:pw@db:27017");
  EXPECT_EQ(p.d.RedisUri, "redis://:pw@cache:6379");
  EXPECT_EQ(p.o.Influxdb, "http://influx:8086/?p=pw");
  EXPECT_EQ(p.o.Xymon, "xymon:1984");
  EXPECT_EQ(p.o.Hostname, "");
  EXPECT_EQ(p.d.Database, "lastlogin");

  p.r = parseArgs({"-m", "mongodb://cli", "-x", "cli-xymon"}, &p.o, &p.d);
  EXPECT_EQ(p.d.MongoUri, "mongodb://cli");
  EXPECT_EQ(p.o.Xymon, "cli-xymon");
  EXPECT_EQ(p.d.RedisUri, "redis://:pw@cache:6379");

  Parsed none;
  EXPECT_EQ(applyEnvironment([](const char*) -> const char* { return ""; }, &none.o, &none.d).next,
            ParseResult::Next::Run);
  EXPECT_EQ(none.d.MongoUri, "mongodb://127.0.0.1:27018");
  EXPECT_EQ(none.d.RedisUri, "127.0.0.1:6379");
}

// A value the matching option refuses is refused from the environment too,
// with the variable named and a password masked as the option's line masks
// it; the first refused variable ends the reading.
TEST(ApplyEnvironment, RefusedValueNamesTheVariable) {
  struct Case {
    const char* influx;
    std::string line;  // empty: taken
  };
  static const char* influx = nullptr;
  const EnvironmentLookup lookup = [](const char* name) -> const char* {
    return std::string_view(name) == "VARDEK_INFLUXDB" ? influx : nullptr;
  };
  const Case cases[] = {
      {"ftp://influx:8086",
       "invalid value \"ftp://influx:8086\" for VARDEK_INFLUXDB: the address "
       "must start with http:// or https://\n"},
      {"influx:8086",
       "invalid value \"influx:8086\" for VARDEK_INFLUXDB: the address must start "
       "with http:// or https://\n"},
      {"ftp://u:secret@influx:8086/?u=me&p=secret",
       "invalid value \"ftp://u:xxxxx@influx:8086/?u=xxxxx&p=xxxxx\" for VARDEK_INFLUXDB: the "
       "address must start with http:// or https://\n"},
      {"HTTPS://influx:8086", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.influx);
    influx = c.influx;
    Parsed p;
    const ParseResult r = applyEnvironment(lookup, &p.o, &p.d);
    EXPECT_EQ(r.errorLine, c.line);
    EXPECT_EQ(r.next, c.line.empty() ? ParseResult::Next::Run : ParseResult::Next::Usage);
    EXPECT_EQ(p.o.Influxdb, c.line.empty() ? c.influx : "");
  }
}

TEST(ParseArgs, HelpAsksForTheUsageLineAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-c", "4", "-h"}, {"-h=1"}, {"-h", "-z"},
  };
  for (const auto& args : cases) {
    Parsed p = parse(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(p.r.next, ParseResult::Next::Usage);
    EXPECT_EQ(p.r.errorLine, "");
  }
}

// The printed form of every field an option can set: the Start line's
// record, one "Field:value" element each, then the two fields the Start line
// leaves out and the three endpoints of Dbs.
std::vector<std::string> fieldsOf(const Options& o, const Dbs& d) {
  const std::string record = formatOptions(o);
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(record).substr(1, record.size() - 2);
  for (;;) {
    size_t space = rest.find(' ');
    fields.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  fields.push_back(o.Check ? "Check:true" : "Check:false");
  fields.push_back("Metrics:" + o.Metrics);
  fields.push_back("BatchSize:" + std::to_string(o.BatchSize));
  fields.push_back("Lease:" + formatDuration(o.Lease));
  fields.push_back(o.Once ? "Once:true" : "Once:false");
  fields.push_back("MongoUri:" + d.MongoUri);
  fields.push_back("Database:" + d.Database);
  fields.push_back("RedisUri:" + d.RedisUri);
  return fields;
}

// The registered options in their order with their descriptions, and the one
// field each sets: a row bound to the wrong field, or to two, shows here.
TEST(OptionTable, EachOptionSetsItsOwnFieldAndNoOther) {
  struct Case {
    const char* name;
    const char* description;
    std::vector<std::string> args;
    const char* field;  // as printed after the parse
  };
  const Case cases[] = {
      {"x", "xymon server", {"-x", "X"}, "Xymon:X"},
      {"i", "influxdb server", {"-i", "http://I"}, "Influxdb:http://I"},
      {"H", "hostname", {"-H", "mx9"}, "Hostname:mx9"},
      {"m", "Mongodb", {"-m", "M"}, "MongoUri:M"},
      {"d", "Mongodb Database", {"-d", "D"}, "Database:D"},
      {"r", "Redis", {"-r", "R"}, "RedisUri:R"},
      {"l", "Logs filename", {"-l", "l.log"}, "LogFile:l.log"},
      {"L", "Max lastlogins", {"-L", "7"}, "MaxLogins:7"},
      {"t", "Redis keys TTL", {"-t", "90s"}, "RedisTTL:1m30s"},
      {"v", "Version", {"-v"}, "Version:true"},
      {"T", "Running timeout", {"-T", "2m"}, "Timeout:2m0s"},
      {"D", "Debug", {"-D"}, "Debug:true"},
      {"c", "Concurrent thread", {"-c", "7"}, "Concurrent:7"},
      {"E", "Max Mongodb Error", {"-E", "7"}, "MaxError:7"},
      {"p", "pid file", {"-p", "p.pid"}, "Pidfile:p.pid"},
      {"check", "Check the settings", {"-check"}, "Check:true"},
      {"metrics", "Metrics file", {"-metrics", "m.prom"}, "Metrics:m.prom"},
      {"b", "Mongodb insert batch size", {"-b", "1000"}, "BatchSize:1000"},
      {"lease", "Redis lease per user", {"-lease", "30s"}, "Lease:30s"},
      {"once", "Store each entry at most once", {"-once"}, "Once:true"},
  };
  const std::span<const Flag> flags = optionFlags();
  ASSERT_EQ(flags.size(), std::size(cases));
  const Parsed defaults = parse({});
  const std::vector<std::string> before = fieldsOf(defaults.o, defaults.d);
  for (size_t i = 0; i < flags.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags[i].name, c.name);
    EXPECT_EQ(flags[i].description, c.description);
    Parsed p = parse(c.args);
    ASSERT_EQ(p.r.next, ParseResult::Next::Run);
    const std::vector<std::string> after = fieldsOf(p.o, p.d);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> changed;
    for (size_t k = 0; k < after.size(); ++k) {
      if (after[k] != before[k]) changed.push_back(after[k]);
    }
    EXPECT_EQ(changed, std::vector<std::string>{c.field});
  }
}

TEST(ParseArgs, LeaseIsOffOrAtLeastTenSeconds) {
  const struct {
    std::string value;
    Duration want;
  } cases[] = {{"0", Duration::zero()},
               {"0s", Duration::zero()},
               {"10s", std::chrono::seconds(10)},
               {"2m", std::chrono::minutes(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse({"-lease", c.value});
    EXPECT_EQ(p.r.next, ParseResult::Next::Run) << p.r.errorLine;
    EXPECT_EQ(p.o.Lease, c.want);
  }
  EXPECT_EQ(parse({}).o.Lease, Duration::zero());
}

TEST(ParseArgs, ValueOfARefusedOptionIsNotStored) {
  Parsed p = parse({"-c", "8", "-c", "-1"});
  EXPECT_EQ(p.r.next, ParseResult::Next::Usage);
  EXPECT_EQ(p.o.Concurrent, 8);
}

TEST(UsageAndVersion, Texts) {
  EXPECT_EQ(usageText(),
            "Usage: vardek -m <mongo uri> -r <redis uri> -t <redis keys ttl> -l <logfile> -c "
            "<concurrent thread> -b <insert batch size> -T <running ttl> -x <xymon server> -H "
            "<hostname> -i <influxdb uri> -lease <redis lease ttl> -v\n\n");
  EXPECT_EQ(versionLine("./bin/../vardek"), "./bin/../vardek v3.0.0\n");
  EXPECT_EQ(versionLine(""), " v3.0.0\n");
}

}  // namespace
}  // namespace vardek
