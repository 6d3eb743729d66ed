// Whole runs of the built binary for the end-to-end tests: a program home in
// a temporary folder (a copy of the binary with log/ and run/ beside it, so
// the derived log and PID paths land there), the fixed time zone the runs use,
// the masks for the times in the output, and a test fixture that owns one
// Redis server and one MongoDB server per storage handler (SQLite,
// PostgreSQL) for the whole test program and hands each test an empty Redis
// and fresh MongoDB databases.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/entries.h"
#include "support/process.h"
#include "support/servers.h"

namespace vardek::test {

// A fixed zone nine hours east of UTC without daylight saving, so that the
// month of a login differs from its UTC month near a month's end.
inline constexpr const char* kZone = "JST-9";

// YYMM of a Unix time in kZone.
std::string monthKey(int64_t unixSeconds);
int64_t nowSeconds();

// a followed by b.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b);

std::string readFile(const std::string& path);  // "" when missing
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Polls cond every few milliseconds until it holds or limit passes.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// The log prefix "YYYY/MM/DD HH:MM:SS " at the start of every line becomes
// "<T> "; a line without that prefix is left as it is.
std::string maskTimes(const std::string& log);
// Splits after every line feed; the pieces keep their line feed. A carriage
// return right after a line feed, and one more line feed after that, stay
// with the line: the Stop line's "\n\r" and "\n\r\n" endings.
std::vector<std::string> splitLines(const std::string& text);

// The counts of a Stop line.
struct StopCounts {
  std::string time;  // the run time exactly as printed
  int64_t user = -1, login = -1, errors = -1, rem = -1, duplicate = -1;
};
// Parses one Stop line ("Stop %v - user: ... - duplicate: %d\n\r", as printed
// on standard output, with its ending); false when line is not one. The time
// must be a plain or exponent float text.
bool parseStop(const std::string& line, StopCounts* out);

// The Options record as the Start line prints it, field by field, with the
// values of a run whose program home is dir and whose host name is host.
struct StartFields {
  std::string RedisTTL = "11688h0m0s";
  std::string CurrentPath;
  std::string Exe = "vardek";
  std::string LogFile;
  std::string ConfigFile;
  std::string Timeout = "0";
  std::string MaxLogins = "-1";
  std::string Debug = "false";
  std::string Version = "false";
  std::string Concurrent = "1";
  std::string MaxError = "100";
  std::string Xymon;
  std::string Influxdb;
  std::string Hostname;
  std::string Month;
  std::string Pidfile;

  // "Start: {RedisTTL:... Pidfile:...}\n"
  std::string line() const;
};

// A program home: dir/vardek (a copy of the built binary, or of another
// build such as kTestLimitsBinary), dir/log and dir/run when asked for.
// Removed with everything in it on destruction.
class Home {
 public:
  explicit Home(bool logDir = true, bool runDir = true, const std::string& binary = kBinary);
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::string& dir() const { return dir_; }
  std::string exe() const { return dir_ + "/vardek"; }
  std::string logFile() const { return dir_ + "/log/vardek.log"; }
  std::string pidFile() const { return dir_ + "/run/vardek.pid"; }
  std::string log() const { return readFile(logFile()); }

  // Runs dir/vardek with argv[0] its absolute path, the working directory
  // dir and TZ=kZone.
  Command command(const std::vector<std::string>& args) const;
  StartFields startFields(const std::string& host) const;

 private:
  std::string dir_;
};

// One Redis server and one MongoDB server per storage handler per test
// program, shared by its tests; every test starts with an empty Redis and
// without the databases it uses. A test runs on the handler that backend()
// names: SQLite, unless the fixture is an OnEachBackend one.
class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  virtual MongoBackend backend() const { return MongoBackend::SQLite; }

  static RedisServer& redisServer() { return *redis_; }
  MongoServer& mongoServer() const { return *mongos_.at(backend()); }
  RedisClient& redis() { return *redisClient_; }
  MongoClient& mongo() { return *mongoClient_; }

  // The -d database of this test, unique within the program.
  const std::string& db() const { return db_; }
  // -r, -m, -d and -H testhost.
  std::vector<std::string> storeArgs() const;

  // The user's list is kHead followed by entries; the name goes into
  // llindex (seedCommands).
  void seed(const std::string& user, const std::vector<std::string>& entries);
  // The stored documents of a collection, grouped by user.
  std::map<std::string, std::vector<StoredLogin>> byUser(const std::string& database,
                                                         const std::string& collection);

 private:
  static std::unique_ptr<RedisServer> redis_;
  static std::map<MongoBackend, std::unique_ptr<MongoServer>> mongos_;
  std::unique_ptr<RedisClient> redisClient_;
  std::unique_ptr<MongoClient> mongoClient_;
  std::string db_;
};

// A RunTest fixture whose tests run once on each storage handler: the tests
// are TEST_P and the fixture is instantiated with
// INSTANTIATE_TEST_SUITE_P(Backends, Fixture, test::kBackends, test::backendTestName).
template <class Fixture>
class OnEachBackend : public Fixture, public ::testing::WithParamInterface<MongoBackend> {
 protected:
  MongoBackend backend() const override { return this->GetParam(); }
};

}  // namespace vardek::test
