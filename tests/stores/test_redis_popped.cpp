// The records of popped users on a real server: the batch pop records each
// name it takes, a pop whose reply is never read leaves its users to come
// due, the recovery moves only due records back, the clearing and the
// put-back touch only the run's own records, and a renewal keeps a record
// from coming due while its run lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stores/redis.h"
#include "stores/redis_popped.h"
#include "support/e2e.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using namespace std::chrono_literals;

const std::string kMine = "hostA:1:mine";
const std::string kTheirs = "hostB:2:theirs";
const std::string kRecords = "vardek:popped:{llindex}";

class RedisPopped : public ::testing::Test {
 public:
  void SetUp() override {
    client_.cmd({"FLUSHALL"});
    conn_ = pool_.borrow();
  }
  void index(const std::vector<std::string>& users) {
    for (const std::string& u : users) client_.cmd({"SADD", "llindex", u});
  }
  std::vector<std::string> pop(const std::string& token, Duration due, int64_t n,
                               const std::vector<std::string>& cleared = {}) {
    std::vector<std::string> users;
    const Error e =
        popBatchReply(runPoppedScript(*conn_, popBatchCommand(token, due, n, cleared)), &users);
    EXPECT_TRUE(e.ok()) << e.message();
    return users;
  }
  std::vector<std::string> recover() {
    std::vector<std::string> users;
    const Error e = recoverPoppedReply(runPoppedScript(*conn_, recoverPoppedCommand(100)), &users);
    EXPECT_TRUE(e.ok()) << e.message();
    std::sort(users.begin(), users.end());
    return users;
  }
  std::vector<std::string> records() {
    std::vector<std::string> m = client_.list({"ZRANGE", kRecords, "0", "-1"});
    std::sort(m.begin(), m.end());
    return m;
  }

  static test::RedisServer* server_;
  test::RedisClient client_{server_->address()};
  RedisPool pool_{server_->address()};
  std::unique_ptr<RedisConn> conn_;

  static void SetUpTestSuite() { server_ = new test::RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
};

test::RedisServer* RedisPopped::server_ = nullptr;

// The reply of a pop dropped unread, as a connection lost on its way back
// would: the users are out of llindex but recorded, none comes back before
// the due time, every one after it.
TEST_F(RedisPopped, UsersOfAPopWhoseReplyIsLostComeBackOnceDue) {
  index({"a", "b", "c"});
  const Error sent = conn_->queue(poppedScriptText(popBatchCommand(kMine, 300ms, 2, {})));
  ASSERT_TRUE(sent.ok() && conn_->flush().ok());
  conn_.reset();  // the reply never read
  conn_ = pool_.borrow();
  ASSERT_TRUE(test::waitFor([&] { return client_.cmd({"SCARD", "llindex"}) == "1"; }));
  const std::vector<std::string> left = client_.members("llindex");
  std::vector<std::string> taken;
  for (const std::string u : {"a", "b", "c"}) {
    if (u != left[0]) taken.push_back(u);
  }
  EXPECT_EQ(records(), (std::vector<std::string>{kMine + " " + taken[0], kMine + " " + taken[1]}));
  EXPECT_EQ(recover(), std::vector<std::string>{}) << "not due yet";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(recover(), taken);
  EXPECT_EQ(client_.members("llindex"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// What each step leaves of the records of one user popped by this run and
// another's, and of llindex.
TEST_F(RedisPopped, EachStepTouchesOnlyItsRunsRecords) {
  struct Case {
    const char* name;
    std::function<void(RedisPopped&)> step;
    std::vector<std::string> records;  // after the step
    std::vector<std::string> index;    // llindex after the step
  };
  const Case cases[] = {
      {"a pop clears the records named first",
       [](RedisPopped& t) { EXPECT_EQ(t.pop(kMine, 60s, 5, {"u"}), std::vector<std::string>{}); },
       {kTheirs + " u"},
       {}},
      {"a pop that takes the user cleared keeps its new record",
       [](RedisPopped& t) {
         t.index({"u"});
         EXPECT_EQ(t.pop(kMine, 60s, 5, {"u"}), std::vector<std::string>{"u"});
       },
       {kMine + " u", kTheirs + " u"},
       {}},
      {"a put-back",
       [](RedisPopped& t) {
         int64_t n = 0;
         EXPECT_TRUE(
             replyCount(runPoppedScript(*t.conn_, putBackCommand(kMine, {"u"})), "put back", &n)
                 .ok());
       },
       {kTheirs + " u"},
       {"u"}},
      {"a renewal's clearing",
       [](RedisPopped& t) {
         std::vector<std::string> gone;
         EXPECT_TRUE(
             renewRecordsReply(
                 runPoppedScript(*t.conn_, renewRecordsCommand(kMine, 60s, {}, {"u"})), &gone)
                 .ok());
       },
       {kTheirs + " u"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.cmd({"FLUSHALL"});
    client_.cmd({"ZADD", kRecords, "9999999999999", kMine + " u"});
    client_.cmd({"ZADD", kRecords, "9999999999999", kTheirs + " u"});
    c.step(*this);
    EXPECT_EQ(records(), c.records);
    EXPECT_EQ(client_.members("llindex"), c.index);
  }
}

// Renewed every third of its due time, a record outlives it many times over;
// a renewal names the held users whose record is gone and recreates none.
TEST_F(RedisPopped, RenewedRecordsDoNotComeDue) {
  index({"a", "b"});
  ASSERT_EQ(pop(kMine, 300ms, 2).size(), 2u);
  client_.cmd({"ZREM", kRecords, kMine + " b"});  // recovered by another run meanwhile
  for (int i = 0; i < 9; ++i) {
    std::vector<std::string> gone;
    ASSERT_TRUE(
        renewRecordsReply(
            runPoppedScript(*conn_, renewRecordsCommand(kMine, 300ms, {"a", "b"}, {})), &gone)
            .ok());
    EXPECT_EQ(gone, std::vector<std::string>{"b"});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recover(), std::vector<std::string>{});
  }
  EXPECT_EQ(records(), std::vector<std::string>{kMine + " a"});
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(recover(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vardek
