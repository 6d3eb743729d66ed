/*
 * Lets a test run the built binary in a throwaway Home against servers that outlive the single
 * test. The servers sit in static members of RunTest, while SetUp renews the clients and the
 * database name and empties the stores before storeArgs points a run at them. What the run printed
 * or logged then goes through splitLines, on which maskTimes builds and whose pieces parseStop
 * expects.
 */
#include "support/e2e.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vardek::test {

namespace fs = std::filesystem;

// Shifting by nine hours and reading the result as UTC keeps the process's own time zone out of
// it. 1704034800 is 15:00 UTC on 31 December 2023, midnight in kZone, and gives "2401".
std::string monthKey(int64_t unixSeconds) {
  // kZone is UTC+9 all year.
  time_t t = static_cast<time_t>(unixSeconds + 9 * 3600);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[8];
  strftime(buf, sizeof buf, "%y%m", &parts);
  return buf;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An unreadable file and an empty one both give "". Reading to the end, not to a reported size,
// also serves /proc files.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as existing; errors give false, not an
  // exception.
  return fs::exists(fs::symlink_status(path, ec));
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition comes before the clock, so it is tried at least once even with a limit of 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string maskTimes(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string out;
  // The pattern matches only at the start of its input, so the lines go through one at a time.
  for (const std::string& line : splitLines(log)) out += std::regex_replace(line, prefix, "<T> ");
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // The Stop line ends in "\n\r" (and the logger's "\n" in the log).
    if (text.compare(end, 1, "\r") == 0) ++end;
    // "a\n\nb" splits into "a\n", "\n" and "b": a second line feed joins the line only when a
    // carriage return stood between. At the end of the text compare sees an empty piece, which
    // equals neither character.
    if (end > nl + 1 && text.compare(end, 1, "\n") == 0) ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool parseStop(const std::string& line, StopCounts* out) {
  static const std::regex form(
      R"(Stop ((?:0|[1-9]\d*)(?:\.\d+)?(?:e[-+]\d\d+)?) - user: (\d+) - login: (\d+) - )"
      R"(errors: (\d+) - rem: (\d+) - duplicate: (\d+)\n\r)");
  std::smatch m;
  // out stays untouched unless the whole line matches, ending included. As times, 0.25 and 1.5e-05
  // pass, 01.5 and 1e-5 do not.
  if (!std::regex_match(line, m, form)) return false;
  out->time = m[1];
  out->user = std::stoll(m[2]);
  out->login = std::stoll(m[3]);
  out->errors = std::stoll(m[4]);
  out->rem = std::stoll(m[5]);
  out->duplicate = std::stoll(m[6]);
  return true;
}

std::string StartFields::line() const {
  return "Start: {RedisTTL:" + RedisTTL + " CurrentPath:" + CurrentPath + " Exe:" + Exe +
         " LogFile:" + LogFile + " ConfigFile:" + ConfigFile + " Timeout:" + Timeout +
         " MaxLogins:" + MaxLogins + " Debug:" + Debug + " Version:" + Version +
         " Concurrent:" + Concurrent + " MaxError:" + MaxError + " Xymon:" + Xymon +
         " Influxdb:" + Influxdb + " Hostname:" + Hostname + " Month:" + Month +
         " Pidfile:" + Pidfile + "}\n";
}

Home::Home(bool logDir, bool runDir, const std::string& binary) {
  // The folder name holds no "vardek": a test that plants a foreign process
  // id relies on that process's command line not naming the program.
  std::string pattern = "/tmp/e2e-home-XXXXXX";
  // mkdtemp writes the chosen name into pattern; on failure dir_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  fs::copy_file(binary, exe());
  if (logDir) fs::create_directory(dir_ + "/log");
  if (runDir) fs::create_directory(dir_ + "/run");
}

Home::~Home() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Command Home::command(const std::vector<std::string>& args) const {
  Command c = test::command(exe(), args);
  c.cwd = dir_;
  c.env = {std::string("TZ=") + kZone};
  return c;
}

StartFields Home::startFields(const std::string& host) const {
  StartFields f;
  f.CurrentPath = dir_;
  f.LogFile = logFile();
  f.Hostname = host;
  f.Pidfile = pidFile();
  return f;
}

std::unique_ptr<RedisServer> RunTest::redis_;
std::map<MongoBackend, std::unique_ptr<MongoServer>> RunTest::mongos_;

void RunTest::SetUpTestSuite() {
  if (!redis_) redis_ = std::make_unique<RedisServer>();
}

void RunTest::TearDownTestSuite() {
  redis_.reset();
  mongos_.clear();
}

void RunTest::SetUp() {
  // Made on first use, since backend() is virtual and may depend on the test's parameter, which
  // the static SetUpTestSuite cannot ask.
  std::unique_ptr<MongoServer>& mongo = mongos_[backend()];
  if (!mongo) mongo = std::make_unique<MongoServer>(backend());
  // A test that took the MongoDB server away may have failed before it
  // brought it back.
  mongo->start();
  static int serial = 0;
  db_ = "e2e" + std::to_string(++serial);
  redisClient_ = std::make_unique<RedisClient>(redis_->address());
  mongoClient_ = std::make_unique<MongoClient>(mongo->uri());
  redisClient_->cmd({"FLUSHALL"});
  mongoClient_->drop(db_);
  mongoClient_->drop("lastlogin");
}

void RunTest::TearDown() {
  redisClient_.reset();
  mongoClient_.reset();
}

std::vector<std::string> RunTest::storeArgs() const {
  return {"-r", redis_->address(), "-m", mongoServer().uri(), "-d", db_, "-H", "testhost"};
}

void RunTest::seed(const std::string& user, const std::vector<std::string>& entries) {
  test::seed(redis(), user, entries);
}

std::map<std::string, std::vector<StoredLogin>> RunTest::byUser(const std::string& database,
                                                                const std::string& collection) {
  std::map<std::string, std::vector<StoredLogin>> out;
  // The key is read before push_back moves the document out, so s.user is still whole.
  for (StoredLogin& s : mongo().find(database, collection)) out[s.user].push_back(std::move(s));
  return out;
}

}  // namespace vardek::test
