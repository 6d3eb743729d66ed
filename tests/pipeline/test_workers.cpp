// The producer, consumer and remover against real Redis and FerretDB servers,
// run by the worker run (pipeline/worker_run.h): it starts the three workers of every
// index, waits for every done signal and for the in-flight wait group, then
// closes the channels so that consumers and removers return, and joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "pipeline/consumer.h"
#include "pipeline/context.h"
#include "pipeline/login.h"
#include "pipeline/page_plan.h"
#include "pipeline/producer.h"
#include "pipeline/worker_run.h"
#include "support/capture.h"
#include "support/context.h"
#include "support/entries.h"
#include "support/servers.h"
#include "support/signals.h"

// libmongoc shares its topology description between threads through atomic
// reference counts compiled without ThreadSanitizer, so TSan cannot see their
// ordering and reports the release of the last reference as a race inside the
// driver. Only races with a libmongoc or libbson frame are suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so\nrace:libbson-1.0.so\n";
}

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::countOf;
using test::entry;
using test::MongoClient;
using test::RedisClient;
using test::StoredLogin;

constexpr const char* kDb = "arch";     // database of the current month's collection
constexpr int64_t kOldTs = 1489579200;  // 15 March 2017: lastlogin.lastlogin_1703
constexpr int64_t kDefaultTtl = 42076800;

// The run driver ignores SIGPIPE for the whole process; so does this program.
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

// Starts the workers of every index of ctx and returns once the run has
// drained.
void runPipeline(const std::shared_ptr<RunContext>& ctx) {
  WorkerRun run(ctx);
  EXPECT_TRUE(run.waitProducers()) << "every producer sends true on its done channel";
  run.drainAndJoin();
}

// An insert target that fails every document from one address and hands all
// others to the real server.
class FailingMongo : public MongoHandle {
 public:
  FailingMongo(std::shared_ptr<MongoHandle> real, std::string badIp)
      : real_(std::move(real)), badIp_(std::move(badIp)) {}
  Error insert(const Collection& c, const MongoLogin& doc) override {
    if (doc.Ip == badIp_) return Error("injected failure");
    return real_->insert(real_->collection(c.database, c.name), doc);
  }
  // The others go to the server in one command, as given.
  std::vector<Error> insertMany(const Collection& c, std::span<const MongoLogin> docs) override {
    std::vector<Error> results(docs.size());
    std::vector<MongoLogin> good;
    for (const MongoLogin& d : docs) {
      if (d.Ip != badIp_) good.push_back(d);
    }
    const std::vector<Error> sent = real_->insertMany(real_->collection(c.database, c.name), good);
    for (size_t i = 0, j = 0; i < docs.size(); ++i) {
      results[i] = docs[i].Ip == badIp_ ? Error("injected failure") : sent[j++];
    }
    return results;
  }

 private:
  std::shared_ptr<MongoHandle> real_;
  std::string badIp_;
};

// Hands every command to the real server and calls stop once it has
// answered the stopAfter-th insert command.
class StoppingMongo : public MongoHandle {
 public:
  StoppingMongo(std::shared_ptr<MongoHandle> real, int stopAfter, std::function<void()> stop)
      : real_(std::move(real)), stopAfter_(stopAfter), stop_(std::move(stop)) {}
  Error insert(const Collection& c, const MongoLogin& doc) override {
    const Error e = real_->insert(real_->collection(c.database, c.name), doc);
    if (++commands_ == stopAfter_) stop_();
    return e;
  }
  std::vector<Error> insertMany(const Collection& c, std::span<const MongoLogin> docs) override {
    std::vector<Error> results = real_->insertMany(real_->collection(c.database, c.name), docs);
    if (++commands_ == stopAfter_) stop_();
    return results;
  }
  int commands() const { return commands_.load(); }

 private:
  std::shared_ptr<MongoHandle> real_;
  const int stopAfter_;
  const std::function<void()> stop_;
  std::atomic<int> commands_{0};
};

// Hands every command to the real server, but holds the holdAt-th insert
// command until release(), as a server gone silent holds it; the server
// stores it once released, as one that had it already would.
class HoldingMongo : public MongoHandle {
 public:
  HoldingMongo(std::shared_ptr<MongoHandle> real, int holdAt)
      : real_(std::move(real)), holdAt_(holdAt) {}
  Error insert(const Collection& c, const MongoLogin& doc) override {
    if (++commands_ == holdAt_) {
      MutexLock lock(mu_);
      held_ = true;
      cv_.notifyAll();
      while (!released_) cv_.wait(lock);
    }
    return real_->insert(real_->collection(c.database, c.name), doc);
  }
  std::vector<Error> insertMany(const Collection& c, std::span<const MongoLogin> docs) override {
    std::vector<Error> results;
    for (const MongoLogin& d : docs) results.push_back(insert(c, d));
    return results;
  }
  void waitHeld() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!held_) cv_.wait(lock);
  }
  void release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    released_ = true;
    cv_.notifyAll();
  }
  int commands() const { return commands_.load(); }

 private:
  std::shared_ptr<MongoHandle> real_;
  const int holdAt_;
  std::atomic<int> commands_{0};
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

class Workers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new test::RedisServer();
    mongo_ = new test::MongoServer();
    ASSERT_TRUE(MongoHandle::dial(mongo_->uri(), &real_).ok());
  }
  static void TearDownTestSuite() {
    if (real_) real_->close();
    real_.reset();
    delete mongo_;
    delete redis_;
  }

  void SetUp() override {
    settings_ = RunSettings{};
    now_ = static_cast<int64_t>(std::time(nullptr));
    settings_.month = monthKey(TimePoint(std::chrono::seconds(now_)));
    rc_ = std::make_unique<RedisClient>(redis_->address());
    rc_->cmd({"FLUSHALL"});
    mc_ = std::make_unique<MongoClient>(mongo_->uri());
    mc_->drop(kDb);
    mc_->drop("lastlogin");
    rdb_ = std::make_shared<RedisPool>(redis_->address());
    useMongo(real_);
  }
  void TearDown() override {
    rdb_->close();
    if (ctx_) {
      EXPECT_EQ(ctx_->wg.value(), 0);
    }
  }

  void useMongo(std::shared_ptr<MongoHandle> h) {
    mdb_ = std::move(h);
    ll_ = real_->collection(kDb, collectionName(settings_.month));
  }

  // A new context for a run of n indexes over this case's stores, kept in
  // ctx_ for the case's checks.
  RunContext& newContext(int64_t n) {
    ctx_ = test::runContext(n, rdb_, mdb_, ll_, settings_);
    return *ctx_;
  }

  // A list under user with the head element first, the user in llindex.
  void seed(const std::string& user, const std::vector<std::string>& entries) {
    test::seed(*rc_, user, entries);
  }
  std::vector<StoredLogin> current() { return mc_->find(kDb, collectionName(settings_.month)); }

  test::Output run(int64_t n) {
    newContext(n);
    return test::captureOutput([this] { runPipeline(ctx_); });
  }

  static inline test::RedisServer* redis_ = nullptr;
  static inline test::MongoServer* mongo_ = nullptr;
  static inline std::shared_ptr<MongoHandle> real_;
  std::unique_ptr<RedisClient> rc_;
  std::unique_ptr<MongoClient> mc_;
  RunSettings settings_;  // what each case's run is configured with
  std::shared_ptr<RedisPool> rdb_;
  std::shared_ptr<MongoHandle> mdb_;
  Collection ll_;
  std::shared_ptr<RunContext> ctx_;  // the last run's
  int64_t now_ = 0;
};

TEST_F(Workers, EntriesEndInTheirCollectionsAndLeaveTheList) {
  const std::string cur = entry("imap", now_, "10.0.0.1");
  const std::string old = entry("pop3", kOldTs, "10.0.0.2");
  seed("alice", {cur, old, "garbage", "", "imap:12ab:10.0.0.3", cur});
  test::Output o = run(1);

  std::vector<StoredLogin> docs = current();
  ASSERT_EQ(docs.size(), 2u) << "the entry listed twice gives two documents";
  for (const StoredLogin& d : docs) {
    EXPECT_EQ(d.user, "alice");
    EXPECT_EQ(d.protocol, "imap");
    EXPECT_EQ(d.ip, "10.0.0.1");
    EXPECT_EQ(d.dateMs, now_ * 1000);
  }
  std::vector<StoredLogin> olds = mc_->find("lastlogin", "lastlogin_1703");
  ASSERT_EQ(olds.size(), 1u);
  EXPECT_EQ(olds[0].protocol, "pop3");
  EXPECT_EQ(olds[0].ip, "10.0.0.2");
  EXPECT_EQ(olds[0].dateMs, kOldTs * 1000);

  EXPECT_EQ(rc_->lrangeAll("alice"), std::vector<std::string>{test::kHead});
  EXPECT_GT(rc_->ttl("alice"), kDefaultTtl - 10);
  EXPECT_LE(rc_->ttl("alice"), kDefaultTtl);
  EXPECT_TRUE(rc_->members("llindex").empty());

  // Each malformed entry reported once, in the log only.
  EXPECT_EQ(countOf(o.log, "Login format error:  garbage alice\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Login empty:  alice\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Date Error: "), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "LLINDEX empty: "), 1) << o.log;
  EXPECT_EQ(o.out, "");

  EXPECT_EQ(ctx_->count.snapshot().user, 1);
  EXPECT_EQ(ctx_->count.snapshot().log, 6);
  EXPECT_EQ(ctx_->count.snapshot().rem, 6);
  EXPECT_EQ(ctx_->count.snapshot().err, 0);
  EXPECT_EQ(ctx_->wg.value(0), 0);
}

TEST_F(Workers, ReadWindowFollowsMaxLogins) {
  struct Case {
    int64_t maxLogins;
    // Entries archived in all after each pass, taken from index 1 on; the
    // user is back in llindex after every pass but the last.
    std::vector<size_t> stored;
  };
  // A positive window that was read whole puts the user back, so that later
  // passes take the rest of the list; -L 0 and negative windows do not (a
  // pass there would read the same entries again and again). A window read
  // in pages, of one entry to the whole list, stores the same. Whether the
  // pass after a put-back comes in the same run or the next one depends on
  // whether the producer's next pop comes before or after the put-back, so
  // the runs go on until llindex is empty and each one is checked against
  // the passes it made (the users of its totals).
  const Case cases[] = {{-1, {11}}, {5, {5, 10, 11}}, {11, {11, 11}},
                        {0, {0}},   {-3, {9}},        {20, {11}}};
  const int64_t pageSizes[] = {1000, 4, 3, 1};
  for (const int64_t pageSize : pageSizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE("MaxLogins " + std::to_string(c.maxLogins) + ", pages of " +
                   std::to_string(pageSize));
      settings_.pageSize = pageSize;
      rc_->cmd({"FLUSHALL"});
      mc_->drop(kDb);
      std::vector<std::string> entries;
      for (int i = 1; i <= 11; ++i)
        entries.push_back(entry("imap", now_, "10.0.0." + std::to_string(i)));
      seed("bob", entries);
      settings_.window = c.maxLogins;
      size_t passes = 0;
      for (size_t r = 0; r < c.stored.size() && passes < c.stored.size(); ++r) {
        SCOPED_TRACE("run " + std::to_string(r + 1));
        run(1);
        passes += static_cast<size_t>(ctx_->count.snapshot().user);
        ASSERT_GE(passes, r + 1) << "a run with bob in llindex made no pass";
        ASSERT_LE(passes, c.stored.size()) << "more passes than the window allows";
        const size_t stored = c.stored[passes - 1];
        std::vector<std::string> want = {test::kHead};
        want.insert(want.end(), entries.begin() + static_cast<long>(stored), entries.end());
        EXPECT_EQ(rc_->lrangeAll("bob"), want);
        std::vector<StoredLogin> docs = current();
        std::set<std::string> ips;
        for (const StoredLogin& d : docs) ips.insert(d.ip);
        std::set<std::string> wantIps;
        for (size_t i = 1; i <= stored; ++i) wantIps.insert("10.0.0." + std::to_string(i));
        EXPECT_EQ(docs.size(), stored);
        EXPECT_EQ(ips, wantIps);
        EXPECT_GT(rc_->ttl("bob"), 0);
        const bool last = passes == c.stored.size();
        EXPECT_EQ(rc_->members("llindex"),
                  last ? std::vector<std::string>{} : std::vector<std::string>{"bob"});
      }
      EXPECT_EQ(passes, c.stored.size());
    }
  }
}

// Fails chosen tries of the inserts of one address, and pushes an entry at
// the head of the user's list, as a writer's LPUSH would, during the first
// insert of another address; hands everything else to the real server.
class FlakyMongo : public MongoHandle {
 public:
  FlakyMongo(std::shared_ptr<MongoHandle> real, RedisClient& redis)
      : real_(std::move(real)), redis_(redis) {}
  Error insert(const Collection& c, const MongoLogin& doc) override {
    if (doc.Ip == "10.9.9.9" && ++badTries_ == failTry) return Error("injected failure");
    if (doc.Ip == pushOn && !pushed_) {
      pushed_ = true;
      redis_.cmd({"LPUSH", doc.User, pushed});
    }
    return real_->insert(real_->collection(c.database, c.name), doc);
  }

  int failTry = 0;     // the try of 10.9.9.9 that fails
  std::string pushOn;  // the address whose first insert pushes
  std::string pushed;  // the entry pushed

 private:
  std::shared_ptr<MongoHandle> real_;
  RedisClient& redis_;
  int badTries_ = 0;
  bool pushed_ = false;
};

// A page that reads again an entry that the pass left in the list (a writer
// pushed at the head and moved it) skips it: no entry is tried twice in one
// pass. With -once no copy of a text that failed leaves the list in that
// pass, so the next pass numbers the copies as this one did: the copy stored
// is refused as a duplicate, the failed one stored; deleting the stored copy
// would have let the next pass take the failed one for it, and lose it.
TEST_F(Workers, PagesSkipTheEntriesTheyLeftAndOnceKeepsEveryCopyOfAFailedText) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "-once" : "without -once");
    rc_->cmd({"FLUSHALL"});
    mc_->drop(kDb);
    const std::string bad = entry("imap", now_, "10.9.9.9");
    const std::string pushed = entry("imap", now_, "10.0.0.99");
    std::vector<std::string> list = {bad, entry("imap", now_, "10.0.0.2"), bad};
    for (int i = 4; i <= 8; ++i) list.push_back(entry("imap", now_, "10.0.0." + std::to_string(i)));
    seed("ivan", list);
    auto fake = std::make_shared<FlakyMongo>(real_, *rc_);
    fake->failTry = 2;  // the second copy, on the first page
    fake->pushOn = "10.0.0.4";
    fake->pushed = pushed;
    useMongo(fake);
    settings_.pageSize = 3;
    settings_.once = once;
    // The failed pass puts the user back; the run's producer may have found
    // llindex empty before that, and then a second run makes the next pass.
    test::Output o = run(1);
    int64_t dups = ctx_->count.snapshot().dup;
    const test::Output next = run(1);
    dups += ctx_->count.snapshot().dup;

    // The second pass read the old head, a malformed entry, and deleted it.
    EXPECT_EQ(rc_->lrangeAll("ivan"), std::vector<std::string>{pushed});
    std::multiset<std::string> ips;
    for (const StoredLogin& d : current()) ips.insert(d.ip);
    std::multiset<std::string> want = {"10.9.9.9", "10.9.9.9"};
    for (int i : {2, 4, 5, 6, 7, 8}) want.insert("10.0.0." + std::to_string(i));
    EXPECT_EQ(ips, want);
    EXPECT_EQ(countOf(o.log + next.log, "Insert error: injected failure - ivan\n"), 1) << o.log;
    EXPECT_EQ(dups, once ? 1 : 0);
  }
}

// One page a run's producers read, from their debug lines.
struct PageRead {
  std::string index;
  std::string user;
  int64_t entries = 0;
};

std::vector<PageRead> pagesRead(const std::string& out) {
  static const std::regex line(R"(PROD \((\d+)\): user=(\S+) login=(\d+))");
  std::vector<PageRead> pages;
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m) {
    pages.push_back({(*m)[1].str(), (*m)[2].str(), std::stoll((*m)[3].str())});
  }
  return pages;
}

// Large entries come in pages of about the byte budget, not of a thousand
// entries: a page is planned from the mean size of the last one its index
// read, so that it holds at most the budget, or a single entry that alone
// exceeds it (still read, stored and deleted); an index's first page, of
// which nothing is known, holds the few entries of a conservative start.
// Each case is checked entry by entry: every one stored once and deleted,
// no user left out or put back.
TEST_F(Workers, PagesOfLargeEntriesStayWithinTheByteBudget) {
  struct Case {
    int users;
    int entries;   // per user
    size_t bytes;  // per entry
    int64_t batch;
    int64_t workers;
  };
  // Entries above the budget on one index: the second user's pages follow
  // the first one's entries, one a page.
  const Case cases[] = {{1, 1000, 100'000, 1, 4}, {1, 1000, 100'000, 100, 4},
                        {8, 125, 100'000, 1, 4},  {8, 125, 100'000, 100, 4},
                        {2, 3, 5 << 20, 1, 1},    {2, 3, 5 << 20, 100, 1}};
  const int64_t start = settings_.pageBytes / PagePlan::kStartBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.users) + " x " + std::to_string(c.entries) + " of " +
                 std::to_string(c.bytes) + " bytes, -b " + std::to_string(c.batch) + ", -c " +
                 std::to_string(c.workers));
    rc_->cmd({"FLUSHALL"});
    mc_->drop(kDb);
    std::set<std::string> ips;
    for (int u = 0; u < c.users; ++u) {
      std::vector<std::string> es;
      for (int e = 0; e < c.entries; ++e) {
        const std::string ip = "10." + std::to_string(u) + "." + std::to_string(e / 256) + "." +
                               std::to_string(e % 256);
        // The padding in a fourth field, which the entry rules ignore.
        std::string text = entry("imap", now_, ip) + ":";
        text.append(c.bytes - text.size(), 'x');
        es.push_back(std::move(text));
        ips.insert(ip);
      }
      seed("big" + std::to_string(u), es);
    }
    settings_.debug = true;
    settings_.batchSize = c.batch;
    const test::Output o = run(c.workers);

    std::set<std::string> started;  // the indexes whose first page came
    std::map<std::string, int64_t> read;
    for (const PageRead& p : pagesRead(o.out)) {
      const bool first = started.insert(p.index).second;
      const int64_t bytes = p.entries * static_cast<int64_t>(c.bytes);
      EXPECT_TRUE(p.entries == 1 || bytes <= settings_.pageBytes || (first && p.entries <= start))
          << p.user << ": a page of " << p.entries << " entries";
      read[p.user] += p.entries;
    }
    EXPECT_EQ(read.size(), static_cast<size_t>(c.users));
    for (const auto& [user, n] : read) {
      EXPECT_EQ(n, c.entries) << user;
      EXPECT_EQ(rc_->lrangeAll(user), std::vector<std::string>{test::kHead}) << user;
    }
    std::multiset<std::string> stored;
    for (const StoredLogin& d : current()) stored.insert(d.ip);
    EXPECT_EQ(stored, std::multiset<std::string>(ips.begin(), ips.end()));
    EXPECT_TRUE(rc_->members("llindex").empty());
    EXPECT_EQ(ctx_->count.snapshot().rem, static_cast<int64_t>(ips.size()));
    EXPECT_EQ(ctx_->count.snapshot().err, 0);
  }
}

TEST_F(Workers, ExpiryCarriesWholeSecondsOfRedisTTL) {
  struct Case {
    Duration ttl;
    int64_t maxTtl;  // what TTL may show right after the run; -2: key gone
  };
  const Case cases[] = {{std::chrono::hours(24 * 30), 2592000}, {90500ms, 90}, {900ms, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxTtl);
    rc_->cmd({"FLUSHALL"});
    seed("carol", {entry("imap", now_, "10.0.0.1")});
    settings_.expiry = c.ttl;
    run(1);
    const int64_t ttl = rc_->ttl("carol");
    if (c.maxTtl < 0) {
      EXPECT_EQ(ttl, -2);
    } else {
      EXPECT_LE(ttl, c.maxTtl);
      EXPECT_GT(ttl, c.maxTtl - 10);
    }
  }
}

// Keys that are not lists are left as they are: no expiry is set on them
// (a short -t would delete them at once), and each one's line is logged
// once.
TEST_F(Workers, MissingKeyAndWrongTypeAreHandedOnEmpty) {
  rc_->cmd({"SET", "strkey", "x"});
  rc_->cmd({"HSET", "hkey", "f", "v"});
  rc_->cmd({"SADD", "llindex", "ghost", "strkey", "hkey"});
  test::Output o = run(1);

  EXPECT_EQ(ctx_->count.snapshot().user, 3);
  EXPECT_EQ(ctx_->count.snapshot().log, 0);
  EXPECT_EQ(ctx_->count.snapshot().rem, 0);
  EXPECT_TRUE(rc_->members("llindex").empty());
  EXPECT_EQ(rc_->cmd({"EXISTS", "ghost"}), "0");
  EXPECT_EQ(rc_->cmd({"GET", "strkey"}), "x");
  EXPECT_EQ(rc_->ttl("strkey"), -1);
  EXPECT_EQ(rc_->ttl("hkey"), -1);
  EXPECT_EQ(countOf(o.log, "LRANGE: WRONGTYPE"), 2) << o.log;
  // The line names the user, who has already left llindex.
  EXPECT_EQ(countOf(o.log, " - [] - strkey\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, " - [] - hkey\n"), 1) << o.log;
  EXPECT_EQ(o.out, "");
  // A key of another type is that user's own problem, not the run's.
  EXPECT_TRUE(ctx_->health.ok());
  EXPECT_TRUE(current().empty());
}

TEST_F(Workers, EmptyIndexEndsEveryProducer) {
  test::Output o = run(2);
  EXPECT_EQ(countOf(o.log, "LLINDEX empty: "), 2) << o.log;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ctx_->count.snapshot().user, 0);
}

// The first failed dial fails the run's health, which stops the other
// producer too, at its own failed "spop" or before it.
TEST_F(Workers, UnreachableRedisEndsEveryProducer) {
  rdb_ = std::make_shared<RedisPool>("127.0.0.1:" + std::to_string(test::freePort()));
  settings_.debug = true;
  test::Output o = run(2);
  EXPECT_GE(countOf(o.log, "LLINDEX empty: "), 1) << o.log;
  EXPECT_LE(countOf(o.log, "LLINDEX empty: "), 2) << o.log;
  EXPECT_EQ(countOf(o.out, "LLINDEX empty: "), countOf(o.log, "LLINDEX empty: ")) << o.out;
  EXPECT_EQ(countOf(o.log, "Stop requested: Redis failed\n"), 1) << o.log;
  EXPECT_EQ(ctx_->health.failedStore(), Health::Store::Redis);
  EXPECT_EQ(ctx_->count.snapshot().user, 0);
}

TEST_F(Workers, DebugLinesGoWhereTheyBelong) {
  const std::string cur = entry("imap", now_, "10.0.0.1");
  const std::string old = entry("pop3", kOldTs, "10.0.0.2");
  seed("dave", {cur, old});
  settings_.debug = true;
  test::Output o = run(1);

  EXPECT_EQ(countOf(o.out, "PROD (0): user=dave login=2 in "), 1) << o.out;
  EXPECT_EQ(countOf(o.out, "CONS (0): user=dave logins=2 in "), 1) << o.out;
  EXPECT_EQ(countOf(o.out, "LREM (0): dave - 2 - "), 1) << o.out;
  EXPECT_EQ(countOf(o.out, "LLINDEX empty: "), 1) << o.out;
  EXPECT_EQ(countOf(o.out, "SADD"), 0) << o.out;
  EXPECT_EQ(countOf(o.log, "PROD"), 0) << o.log;
  EXPECT_EQ(countOf(o.log, " {User:dave Protocol:imap Ip:10.0.0.1 Date:"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, " lastlogin.lastlogin_1703 - {User:dave Protocol:pop3 Ip:10.0.0.2 "), 1)
      << o.log;
}

// A failed insert keeps its entry in Redis, puts the user back and counts.
// Below the error limit the rest of the page is still stored; with MaxError
// 1 that first failure makes the stop request at once, before the remover's
// "sadd", and the stop cuts the user before its next entry.
TEST_F(Workers, FailedInsertKeepsTheEntryAndPutsTheUserBack) {
  const std::string e1 = entry("imap", now_, "10.0.0.1");
  const std::string bad = entry("imap", now_, "10.9.9.9");
  const std::string e3 = entry("imap", now_, "10.0.0.3");
  struct Case {
    int64_t limit;
    bool cut;  // the limit is reached at bad: e3 stays unsent
  };
  const Case cases[] = {{1000, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("error limit " + std::to_string(c.limit));
    rc_->cmd({"FLUSHALL"});
    mc_->drop(kDb);
    auto fake = std::make_shared<FailingMongo>(real_, "10.9.9.9");
    useMongo(fake);
    seed("erin", {e1, bad, e3});
    settings_.errorLimit = c.limit;
    settings_.debug = true;
    test::Output o = run(1);

    const std::vector<std::string> left = c.cut ? std::vector<std::string>{test::kHead, bad, e3}
                                                : std::vector<std::string>{test::kHead, bad};
    EXPECT_EQ(rc_->lrangeAll("erin"), left);
    EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"erin"});
    std::multiset<std::string> ips;
    for (const StoredLogin& d : current()) ips.insert(d.ip);
    const std::multiset<std::string> stored =
        c.cut ? std::multiset<std::string>{"10.0.0.1"}
              : std::multiset<std::string>{"10.0.0.1", "10.0.0.3"};
    EXPECT_EQ(ips, stored);

    // Below the limit the producer may or may not pop erin once more before
    // the run drains; every pass fails once. At the limit the stop came
    // during the first pass.
    const int64_t passes = ctx_->count.snapshot().user;
    ASSERT_GE(passes, 1);
    if (c.cut) {
      EXPECT_EQ(passes, 1);
    }
    const int64_t handled = c.cut ? 2 : 3;
    EXPECT_EQ(ctx_->count.snapshot().err, passes);
    EXPECT_EQ(ctx_->count.snapshot().log, handled + (passes - 1));
    EXPECT_EQ(ctx_->count.snapshot().rem, handled - 1);
    EXPECT_EQ(countOf(o.log, "Insert error: injected failure - erin\n"), passes) << o.log;
    EXPECT_EQ(countOf(o.out, "SADD (0): erin\n"), passes) << o.out;
    EXPECT_EQ(countOf(o.out, "EXIT  0\n"), c.cut ? 1 : 0) << o.out;
    EXPECT_EQ(countOf(o.log, "Stop requested: error limit 1 reached\n"), c.cut ? 1 : 0) << o.log;
    // The stop request comes from the failed store itself.
    if (c.cut) {
      EXPECT_LT(o.out.find("EXIT  0"), o.out.find("SADD (0): erin"));
    }
  }
}

TEST_F(Workers, FailedOtherMonthInsertNamesItsCollection) {
  auto fake = std::make_shared<FailingMongo>(real_, "10.9.9.9");
  useMongo(fake);
  seed("finn", {entry("pop3", kOldTs, "10.9.9.9")});
  test::Output o = run(1);
  EXPECT_GE(countOf(o.log, "Insert error: injected failure - finn - lastlogin.lastlogin_1703\n"), 1)
      << o.log;
  EXPECT_EQ(rc_->lrangeAll("finn"),
            (std::vector<std::string>{test::kHead, entry("pop3", kOldTs, "10.9.9.9")}));
}

// What a run left behind, for comparing two runs of the same workload: the
// documents of both collections without their _id and insert time (sorted,
// since users come in the order spop gives them), each with its keys; every
// list; llindex; the totals; and the report lines of the log.
struct Outcome {
  std::vector<std::string> current, other;
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::string> index;
  int64_t user = 0, log = 0, rem = 0, err = 0;
  std::map<std::string, size_t> reports;
  bool operator==(const Outcome&) const = default;
};

TEST_F(Workers, BatchesStoreWhatSingleInsertsStore) {
  // Two months interleaved, malformed entries between them, users of one
  // entry, and one user whose list fills several commands of 50.
  std::map<std::string, std::vector<std::string>> lists;
  for (int i = 0; i < 130; ++i) {
    std::vector<std::string>& l = lists["long"];
    l.push_back(entry("imap", now_ - i, "10.0.1." + std::to_string(i % 250)));
    if (i % 7 == 0) l.push_back(entry("pop3", kOldTs + i, "10.0.2." + std::to_string(i)));
    if (i % 11 == 0) l.push_back(i % 2 == 0 ? "garbage" : "imap:12ab:10.0.0.3");
  }
  lists["mixed"] = {entry("pop3", kOldTs, "10.0.3.1"), entry("imap", now_, "10.0.3.2"),  "", "x",
                    entry("imap", now_, "10.0.3.2"),   entry("pop3", kOldTs, "10.0.3.1")};
  lists["one"] = {entry("imap", now_, "10.0.4.1")};
  lists["malformed"] = {"garbage", ""};
  lists["none"] = {};

  const auto docsOf = [](const std::vector<StoredLogin>& docs) {
    std::vector<std::string> out;
    for (const StoredLogin& d : docs) {
      EXPECT_EQ(d.keys,
                (std::vector<std::string>{"_id", "user", "protocol", "ip", "date", "insert"}));
      // After the _id element (17 bytes), up to the insert element (16) and
      // the closing zero.
      out.push_back(d.raw.substr(4 + 17, d.raw.size() - 4 - 17 - 16 - 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto runWith = [&](int64_t batchSize) {
    rc_->cmd({"FLUSHALL"});
    mc_->drop(kDb);
    mc_->drop("lastlogin");
    for (const auto& [user, l] : lists) seed(user, l);
    settings_.batchSize = batchSize;
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    test::Output o = run(1);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    Outcome out;
    const std::vector<StoredLogin> cur = current();
    const std::vector<StoredLogin> old = mc_->find("lastlogin", "lastlogin_1703");
    for (const std::vector<StoredLogin>* docs : {&cur, &old}) {
      for (const StoredLogin& d : *docs) {
        EXPECT_GE(d.insertMs, before * 1000);
        EXPECT_LE(d.insertMs, (after + 1) * 1000);
      }
    }
    out.current = docsOf(cur);
    out.other = docsOf(old);
    for (const auto& [user, l] : lists) {
      out.lists[user] = rc_->lrangeAll(user);
      EXPECT_GT(rc_->ttl(user), kDefaultTtl - 10) << user;
    }
    out.index = rc_->members("llindex");
    out.user = ctx_->count.snapshot().user;
    out.log = ctx_->count.snapshot().log;
    out.rem = ctx_->count.snapshot().rem;
    out.err = ctx_->count.snapshot().err;
    for (const char* report : {"Login format error:  ", "Login empty:  ", "Date Error: ",
                               "Insert error: ", "LLINDEX empty: "}) {
      out.reports[report] = countOf(o.log, report);
    }
    return out;
  };

  const Outcome single = runWith(1);
  EXPECT_EQ(single.current.size(), 130u + 2u + 1u);
  EXPECT_EQ(single.err, 0);
  EXPECT_EQ(single.index, std::vector<std::string>{});
  const Outcome batched = runWith(50);
  EXPECT_EQ(batched.current, single.current);
  EXPECT_EQ(batched.other, single.other);
  EXPECT_EQ(batched.lists, single.lists);
  EXPECT_EQ(batched.index, single.index);
  EXPECT_EQ(batched.user, single.user);
  EXPECT_EQ(batched.log, single.log);
  EXPECT_EQ(batched.rem, single.rem);
  EXPECT_EQ(batched.err, single.err);
  EXPECT_EQ(batched.reports, single.reports);
}

// A document that the store refuses within a command fails alone: its entry
// stays, the user goes back, the failure counts once per document.
TEST_F(Workers, BatchedFailureKeepsOnlyTheRefusedEntries) {
  auto fake = std::make_shared<FailingMongo>(real_, "10.9.9.9");
  useMongo(fake);
  const std::string bad = entry("imap", now_, "10.9.9.9");
  std::vector<std::string> l;
  std::vector<std::string> want = {test::kHead};
  for (int i = 0; i < 25; ++i) {
    l.push_back(entry("imap", now_, "10.0.0." + std::to_string(i)));
    if (i % 10 == 3) {
      l.push_back(bad);
      want.push_back(bad);
    }
  }
  seed("erin", l);
  settings_.batchSize = 10;
  settings_.errorLimit = 3;
  test::Output o = run(1);

  EXPECT_EQ(rc_->lrangeAll("erin"), want);
  EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"erin"});
  EXPECT_EQ(current().size(), 25u);
  // The error limit, 3, is reached within the first pass.
  EXPECT_EQ(ctx_->count.snapshot().user, 1);
  EXPECT_EQ(ctx_->count.snapshot().err, 3);
  EXPECT_EQ(ctx_->count.snapshot().rem, 25);
  EXPECT_EQ(countOf(o.log, "Insert error: injected failure - erin\n"), 3u) << o.log;
  EXPECT_EQ(countOf(o.log, "Stop requested: error limit 3 reached"), 1u) << o.log;
}

// A stop request during a long user is taken before the next command: the
// entries of the commands answered leave the list, the others stay in their
// order, and the user goes back into llindex; nothing failed.
TEST_F(Workers, StopRequestIsTakenBetweenCommands) {
  auto fake = std::make_shared<StoppingMongo>(real_, 3, [this] { ctx_->stop.request("test"); });
  useMongo(fake);
  std::vector<std::string> l;
  for (int i = 0; i < 200; ++i) {
    l.push_back(
        entry("imap", now_ - i, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  seed("kate", l);
  settings_.batchSize = 10;
  test::Output o = run(1);

  EXPECT_EQ(fake->commands(), 3);
  std::vector<std::string> want = {test::kHead};
  want.insert(want.end(), l.begin() + 30, l.end());
  EXPECT_EQ(rc_->lrangeAll("kate"), want);
  std::set<std::string> ips;
  for (const StoredLogin& d : current()) ips.insert(d.ip);
  std::set<std::string> wantIps;
  for (int i = 0; i < 30; ++i) wantIps.insert("10.0.0." + std::to_string(i));
  EXPECT_EQ(ips, wantIps);
  EXPECT_EQ(current().size(), 30u);
  EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"kate"});
  EXPECT_EQ(ctx_->count.snapshot().err, 0);
  EXPECT_EQ(ctx_->count.snapshot().rem, 30);
  // The entries left by the cut were not handled.
  EXPECT_EQ(ctx_->count.snapshot().log, 30);
  EXPECT_EQ(countOf(o.log, "Insert error: "), 0u) << o.log;
}

// A stop cuts a user before its next entry whatever the batch size, a
// malformed one included: what the commands answered so far stored leaves
// the list, and every later entry stays for the next pass, which reports it.
TEST_F(Workers, StopCutsBeforeTheNextEntryOfAnyKindAtEveryBatchSize) {
  struct Case {
    int64_t batchSize;
    size_t sent;  // entries in the first command, after which the stop comes
  };
  const Case cases[] = {{1, 1}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("-b " + std::to_string(c.batchSize));
    rc_->cmd({"FLUSHALL"});
    mc_->drop(kDb);
    const std::vector<std::string> l = {
        entry("imap", now_, "10.0.0.1"), entry("imap", now_, "10.0.0.2"), "garbage",
        entry("imap", now_, "10.0.0.3"), entry("imap", now_, "10.0.0.4")};
    seed("kim", l);
    auto fake = std::make_shared<StoppingMongo>(real_, 1, [this] { ctx_->stop.request("test"); });
    useMongo(fake);
    settings_.batchSize = c.batchSize;
    test::Output o = run(1);

    std::vector<std::string> want = {test::kHead};
    want.insert(want.end(), l.begin() + static_cast<std::ptrdiff_t>(c.sent), l.end());
    EXPECT_EQ(rc_->lrangeAll("kim"), want);
    EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"kim"});
    EXPECT_EQ(countOf(o.log, "Login format error:  "), 0u) << o.log;
    const Counter::Totals t = ctx_->count.snapshot();
    EXPECT_EQ(t.log, static_cast<int64_t>(c.sent));
    EXPECT_EQ(t.rem, static_cast<int64_t>(c.sent));
    EXPECT_EQ(t.malformed, 0);
  }
}

// A consumer whose insert is held is given up on, as the grace period of a
// stop not honoured gives it up: its pass ends in its remover's place, the
// entries acknowledged before the held insert deleted and the rest listed,
// the user back into llindex, and so does the user waiting at its hand-off.
// The held insert, answered afterwards, is acted on by no one: no further
// insert, no deletion, no second end of the pass.
TEST_F(Workers, GivenUpConsumerActsOnNothingOnceItsInsertReturns) {
  // Two users of five entries each: whichever is popped first is held at
  // its third insert, and the other waits at the consumer's hand-off.
  std::map<std::string, std::vector<std::string>> lists;
  for (const std::string user : {"kate", "liam"}) {
    for (int i = 0; i < 5; ++i) {
      lists[user].push_back(entry("imap", now_, "10.0." + user.substr(0, 1) + std::to_string(i)));
    }
    seed(user, lists[user]);
  }
  auto fake = std::make_shared<HoldingMongo>(real_, 3);
  useMongo(fake);
  newContext(1);
  test::Output o = test::captureOutput([&] {
    WorkerRun run(ctx_);
    fake->waitHeld();
    // The producer hands the second user on once it is counted.
    while (ctx_->count.snapshot().user < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ctx_->health.fail(Health::Store::Mongo, "given up");
    putBackStuckPasses(*ctx_);
    fake->release();
    EXPECT_TRUE(run.waitProducers());
    run.drainAndJoin();
  });

  EXPECT_EQ(fake->commands(), 3);
  std::map<std::string, std::multiset<std::string>> stored;
  for (const StoredLogin& d : current()) stored[d.user].insert(d.ip);
  ASSERT_EQ(stored.size(), 1u);
  const std::string held = stored.begin()->first;
  const std::string waiting = held == "kate" ? "liam" : "kate";
  const std::vector<std::string>& h = lists[held];
  // The held insert was stored by the server once released: its entry is
  // stored and still listed, the one document a later pass stores again.
  const std::string p = "10.0." + held.substr(0, 1);
  EXPECT_EQ(stored[held], (std::multiset<std::string>{p + "0", p + "1", p + "2"}));
  EXPECT_EQ(rc_->lrangeAll(held), (std::vector<std::string>{test::kHead, h[2], h[3], h[4]}));
  std::vector<std::string> whole = {test::kHead};
  whole.insert(whole.end(), lists[waiting].begin(), lists[waiting].end());
  EXPECT_EQ(rc_->lrangeAll(waiting), whole);
  EXPECT_EQ(rc_->members("llindex"), (std::vector<std::string>{"kate", "liam"}));
  EXPECT_GT(rc_->ttl(held), kDefaultTtl - 10);
  EXPECT_EQ(ctx_->count.snapshot().rem, 2);
  EXPECT_EQ(ctx_->count.snapshot().log, 2);
  // The answer that came after the pass was given up is recorded by no one.
  EXPECT_EQ(ctx_->count.snapshot().stored, 2);
  EXPECT_EQ(ctx_->inflight.users(), std::vector<std::string>{});
  EXPECT_EQ(countOf(o.log, "Not back in llindex"), 0u) << o.log;
}

// The error limit stops the run; it drains, and every user handed out was
// finished exactly once or cut before its entry and put back (at most three
// per index were in flight), while the rest stay in llindex untouched.
TEST_F(Workers, ErrorLimitStopsAndDrains) {
  auto fake = std::make_shared<FailingMongo>(real_, "10.9.9.9");
  useMongo(fake);
  constexpr int kUsers = 150;
  for (int u = 0; u < kUsers; ++u) seed("u" + std::to_string(u), {entry("imap", now_, "10.0.1.1")});
  seed("bad", {entry("imap", now_, "10.9.9.9")});
  settings_.errorLimit = 1;
  test::Output o = run(4);

  EXPECT_GE(ctx_->count.snapshot().err, 1);
  EXPECT_GE(countOf(o.out, "EXIT  3\n"), 1);
  const std::vector<std::string> left = rc_->members("llindex");
  std::set<std::string> leftSet(left.begin(), left.end());
  EXPECT_TRUE(leftSet.count("bad"));
  std::multiset<std::string> stored;
  for (const StoredLogin& d : current()) stored.insert(d.user);
  int handled = 0;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "u" + std::to_string(u);
    const bool done = rc_->lrangeAll(user).size() == 1;
    EXPECT_EQ(stored.count(user), done ? 1u : 0u) << user;
    EXPECT_NE(leftSet.count(user), done ? 1u : 0u) << user;
    handled += done ? 1 : 0;
  }
  const int64_t cut = ctx_->count.snapshot().user - handled - ctx_->count.snapshot().err;
  EXPECT_GE(cut, 0);
  EXPECT_LE(cut, 3 * 4);
  EXPECT_EQ(ctx_->count.snapshot().log, ctx_->count.snapshot().rem + ctx_->count.snapshot().err);
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(ctx_->wg.value(i), 0);
}

TEST_F(Workers, EightIndexesHandleEveryUserExactlyOnce) {
  constexpr int kUsers = 400;
  constexpr int kEntries = 3;
  for (int u = 0; u < kUsers; ++u) {
    std::vector<std::string> es;
    for (int e = 0; e < kEntries; ++e)
      es.push_back(entry("imap", now_ - e, "10.0.0." + std::to_string(e)));
    seed("user" + std::to_string(u), es);
  }
  test::Output o = run(8);

  EXPECT_EQ(ctx_->count.snapshot().user, kUsers);
  EXPECT_EQ(ctx_->count.snapshot().log, kUsers * kEntries);
  EXPECT_EQ(ctx_->count.snapshot().rem, kUsers * kEntries);
  EXPECT_EQ(ctx_->count.snapshot().err, 0);
  EXPECT_TRUE(rc_->members("llindex").empty());
  EXPECT_EQ(countOf(o.log, "LLINDEX empty: "), 8);
  std::map<std::string, int> perUser;
  for (const StoredLogin& d : current()) ++perUser[d.user + "/" + d.ip];
  EXPECT_EQ(perUser.size(), static_cast<size_t>(kUsers * kEntries));
  for (const auto& [key, n] : perUser) EXPECT_EQ(n, 1) << key;
  for (int u = 0; u < kUsers; ++u)
    ASSERT_EQ(rc_->lrangeAll("user" + std::to_string(u)), std::vector<std::string>{test::kHead});
}

TEST_F(Workers, ConcurrentZeroStartsNothing) {
  seed("gina", {entry("imap", now_, "10.0.0.1")});
  test::Output o = run(0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(ctx_->count.snapshot().user, 0);
  EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"gina"});
  EXPECT_EQ(rc_->lrangeAll("gina").size(), 2u);
}

TEST_F(Workers, StopBeforeTheWorkersStartTakesNoUser) {
  seed("hank", {entry("imap", now_, "10.0.0.1")});
  newContext(2);
  test::Output o = test::captureOutput([this] {
    ctx_->stop.request("test");
    runPipeline(ctx_);
  });
  EXPECT_EQ(o.out, "EXIT  0\nEXIT  1\n");
  EXPECT_EQ(ctx_->count.snapshot().user, 0);
  EXPECT_EQ(rc_->members("llindex"), std::vector<std::string>{"hank"});
  EXPECT_EQ(rc_->lrangeAll("hank").size(), 2u);
  EXPECT_EQ(countOf(o.log, "LLINDEX"), 0);
}

// A stop request while the producer waits at its hand-off: the record is
// still handed over, then the producer signals done without another pop.
TEST_F(Workers, StopWhileWaitingAtTheHandOff) {
  seed("ivy", {entry("imap", now_, "10.0.0.1")});
  seed("jack", {entry("imap", now_, "10.0.0.2")});
  RunContext& c = newContext(1);
  test::Output o = test::captureOutput([&] {
    std::thread p(producer, int64_t{0}, ctx_);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (c.count.snapshot().user == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    c.stop.request("test");
    std::optional<produced> rec = c.slots.consume[0].recv();
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->user == "ivy" || rec->user == "jack") << rec->user;
    EXPECT_EQ(rec->logins.size(), 1u);
    EXPECT_EQ(c.slots.done[0].recv(), std::optional<bool>(true));
    p.join();
    EXPECT_EQ(c.wg.value(0), 1) << "the user handed over is in flight";
    // No remover ends this user's pass: the test does.
    c.wg.done(0);
  });
  EXPECT_EQ(ctx_->count.snapshot().user, 1);
  EXPECT_EQ(rc_->members("llindex").size(), 1u);
  EXPECT_EQ(o.out, "EXIT  0\n");
  EXPECT_EQ(countOf(o.log, "LLINDEX"), 0);
}

}  // namespace
}  // namespace vardek
