// The -once record against a real redis-server: what the deletion script
// leaves in the list and in the record for each state of both, the record's
// expiry, its reading back, and a right the user lacks refused before any
// copy is deleted.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "stores/redis.h"
#include "stores/redis_once.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

// Set during static initialisation, so the call has taken effect before the first test opens a
// connection. Nothing reads the variable, hence maybe_unused.
[[maybe_unused]] const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();

using test::RedisClient;
using test::RedisServer;

const std::string kUser = "alice@example.org";
const std::string kRecord = "vardek:once:alice@example.org";
const std::string kTtl = "600";

// texts of a record, by their text, with the number recorded
using Fields = std::map<std::string, std::string>;

// One server is shared by the whole suite, while the client, the pool and the borrowed connection
// are made anew for each test. SetUpTestSuite runs before the first fixture is constructed, so
// server_ is set by the time the member initialisers dereference it.
class RedisOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server outlives a test, so keys left by the one before would otherwise be read as this
    // one's.
    client_.cmd({"FLUSHALL"});
    conn_ = pool_.borrow();
  }
  void TearDown() override { conn_->release(); }

  // RPUSH keeps the order, so the first entry of list becomes the head. An empty list is skipped,
  // because RPUSH without a value is an error. The record is written without an expiry.
  void fill(const std::vector<std::string>& list, const Fields& record) {
    if (!list.empty()) {
      std::vector<std::string> push = {"RPUSH", kUser};
      push.insert(push.end(), list.begin(), list.end());
      client_.cmd(push);
    }
    for (const auto& [text, n] : record) client_.cmd({"HSET", kRecord, onceDigest(text), n});
  }

  // The record as texts: every field is the digest of one of texts.
  Fields recordOf(const std::vector<std::string>& texts) {
    std::map<std::string, std::string> byDigest;
    const std::vector<std::string> all = client_.list({"HGETALL", kRecord});
    // HGETALL answers with field and value in turn, so the loop steps by two; the i + 1 test also
    // covers an empty reply, where there is no pair to read.
    for (size_t i = 0; i + 1 < all.size(); i += 2) byDigest[all[i]] = all[i + 1];
    Fields out;
    for (const std::string& t : texts) {
      const auto f = byDigest.find(onceDigest(t));
      if (f == byDigest.end()) continue;
      out[t] = f->second;
      // A digest cannot be turned back into its text. Taking out the matched ones leaves the
      // fields none of texts explains, and the check below fails on them.
      byDigest.erase(f);
    }
    EXPECT_TRUE(byDigest.empty()) << "fields of no text given";
    return out;
  }

  static RedisServer* server_;
  RedisClient client_{server_->address()};
  RedisPool pool_{server_->address()};
  std::unique_ptr<RedisConn> conn_;

 public:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
};

RedisServer* RedisOnce::server_ = nullptr;

// A list of many distinct entries, the text "a" first when with is set.
std::vector<std::string> many(int n, bool with) {
  std::vector<std::string> list = {"head"};
  // The extra "a" goes to index 1, behind the head: many(2, true) is head, a, x0, x1. The size is
  // n + 1, or n + 2 with the "a".
  if (with) list.push_back("a");
  for (int i = 0; i < n; ++i) list.push_back("x" + std::to_string(i));
  return list;
}

TEST_F(RedisOnce, TheScriptKeepsAFieldOnlyWhileACopyIsListed) {
  struct Case {
    const char* name;
    std::vector<std::string> list;  // the whole list, head first
    Fields before;
    // In each deletion the second value is how many copies to remove and the third the number to
    // record. {"a", 2, 2} on head, a, a, a takes two copies away and leaves one, recorded as 2; a
    // number of 0 records nothing.
    std::vector<OnceDeletion> deletions;
    int64_t removed;
    std::vector<std::string> after;  // empty: the list is gone
    Fields record;                   // empty: the record is gone
  };
  const Case cases[] = {
      {"copies left: the number of the next one",
       {"head", "a", "a", "a"},
       {},
       {{"a", 2, 2}},
       2,
       {"head", "a"},
       {{"a", "2"}}},
      {"no copy left: no field", {"head", "a", "b"}, {}, {{"a", 1, 1}}, 1, {"head", "b"}, {}},
      {"a copy at the head is left", {"a", "a"}, {}, {{"a", 1, 1}}, 1, {"a"}, {{"a", "1"}}},
      {"the fields of texts gone are dropped",
       {"head", "a", "b"},
       {{"b", "5"}, {"c", "4"}},
       {{"a", 1, 1}},
       1,
       {"head", "b"},
       {{"b", "5"}}},
      {"a lower number leaves a field as it is",
       {"head", "a", "a"},
       {{"a", "5"}},
       {{"a", 1, 3}},
       1,
       {"head", "a"},
       {{"a", "5"}}},
      {"a higher one raises it",
       {"head", "a", "a", "a"},
       {{"a", "5"}},
       {{"a", 2, 7}},
       2,
       {"head", "a"},
       {{"a", "7"}}},
      {"a text without a number writes no field",
       {"head", "m", "m"},
       {},
       {{"m", 1, 0}},
       1,
       {"head", "m"},
       {}},
      {"the last element gone: the record goes", {"a"}, {{"b", "3"}}, {{"a", 1, 1}}, 1, {}, {}},
      {"nothing to delete: what no copy is left for goes",
       {"head", "a"},
       {{"a", "2"}, {"b", "1"}},
       {},
       0,
       {"head", "a"},
       {{"a", "2"}}},
      {"a list too long to look through keeps the field of a text deleted",
       many(static_cast<int>(kOnceScanLimit), true),
       {{"b", "9"}},
       {{"a", 1, 1}},
       1,
       many(static_cast<int>(kOnceScanLimit), false),
       {{"a", "1"}, {"b", "9"}}},
      {"a list short enough again drops them",
       many(static_cast<int>(kOnceScanLimit) - 1, false),
       {{"a", "1"}, {"b", "9"}},
       {{"x0", 1, 1}},
       1,
       [] {
         // many(limit - 1, false) has limit entries, and index 1 is x0, the one deleted, so limit
         // - 1 are left. The case before ends with limit + 1 entries, on the other side of the
         // limit.
         std::vector<std::string> l = many(static_cast<int>(kOnceScanLimit) - 1, false);
         l.erase(l.begin() + 1);
         return l;
       }(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.cmd({"FLUSHALL"});
    fill(c.list, c.before);
    // Starts at a value no case expects, so a count that was never stored cannot pass for the 0 of
    // the case without deletions.
    int64_t removed = -1;
    ASSERT_TRUE(replyCount(conn_->command(onceDeleteCommand(*conn_, kUser, kTtl, c.deletions)),
                           "eval", &removed)
                    .ok());
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(client_.lrangeAll(kUser), c.after);
    EXPECT_EQ(recordOf({"a", "b", "c", "m", "x0"}), c.record);
    // TTL answers -2 for a missing key and -1 for a key without expiry. As fill sets none, a
    // positive value shows that the script set it, also where the field itself stayed as it was.
    const int64_t ttl = std::stoll(client_.cmd({"TTL", kRecord}));
    if (c.record.empty()) {
      EXPECT_EQ(ttl, -2);
    } else {
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, std::stoll(kTtl));
    }
  }
}

// More fields than one command of the script takes: raised and dropped all
// the same.
TEST_F(RedisOnce, ThousandsOfFieldsAreWrittenAndDropped) {
  // The head and x0 to x2499 make 2501 entries. Deleting indexes 1 to 1500 leaves 1001.
  const std::vector<std::string> list = many(2500, false);
  fill(list, {});
  std::vector<OnceDeletion> first;
  for (size_t i = 1; i <= 1500; ++i) first.push_back({list[i], 1, 1});
  ASSERT_TRUE(conn_->command(onceDeleteCommand(*conn_, kUser, kTtl, first)).err.ok());
  EXPECT_EQ(client_.cmd({"HLEN", kRecord}), "1500") << "1,001 left: every field kept";
  EXPECT_EQ(client_.cmd({"HGET", kRecord, onceDigest(list[1500])}), "1");
  ASSERT_TRUE(
      conn_->command(onceDeleteCommand(*conn_, kUser, kTtl, {{list[1501], 1, 1}})).err.ok());
  // Index 1501 was still listed; removing it leaves 1000, and now the 1500 older fields go too.
  // Redis removes a hash with its last field, so EXISTS gives 0.
  EXPECT_EQ(client_.cmd({"EXISTS", kRecord}), "0") << "1,000 left, none of them recorded";
  EXPECT_EQ(client_.lrangeAll(kUser).size(), 1000u);
}

TEST_F(RedisOnce, TheRecordReadsBackAsWrittenAndRefusesWhatIsNoCount) {
  fill({"head", "a", "a"}, {});
  // One "a" stays listed after the deletion, which is what keeps its field, with the number 4, in
  // the record.
  ASSERT_TRUE(conn_->command(onceDeleteCommand(*conn_, kUser, kTtl, {{"a", 1, 4}})).err.ok());
  std::unordered_map<std::string, uint32_t> got;
  ASSERT_TRUE(onceRecordReply(conn_->command(onceReadCommand(*conn_, kUser)), &got).ok());
  EXPECT_EQ(got, (std::unordered_map<std::string, uint32_t>{{onceDigest("a"), 4}}));

  client_.cmd({"DEL", kRecord});
  // got still holds the entry read above, so this also shows that reading a missing record
  // succeeds and empties the map.
  ASSERT_TRUE(onceRecordReply(conn_->command(onceReadCommand(*conn_, kUser)), &got).ok());
  EXPECT_TRUE(got.empty());

  // The last value is 2^32, one more than a uint32_t can hold. Each pass overwrites the same
  // field, so one bad value is met at a time.
  for (const char* value : {"x", "-1", "", "4294967296"}) {
    SCOPED_TRACE(value);
    client_.cmd({"HSET", kRecord, onceDigest("a"), value});
    const Error e = onceRecordReply(conn_->command(onceReadCommand(*conn_, kUser)), &got);
    EXPECT_EQ(e.code(), kRedisType) << e.message();
  }
  // SET replaces a key of another type, so the read now meets a string and has to report a key
  // error instead of a bad count.
  client_.cmd({"SET", kRecord, "not a hash"});
  const Error e = onceRecordReply(conn_->command(onceReadCommand(*conn_, kUser)), &got);
  EXPECT_TRUE(isKeyError(e)) << e.message();
}

// A user without one of the record's rights: the script says NOPERM before it
// deletes anything, so the copies stay listed with the record as it was.
TEST_F(RedisOnce, AMissingRightIsRefusedBeforeAnyCopyIsDeleted) {
  for (const char* missing : {"+hset", "+hdel", "+hkeys", "+expire"}) {
    SCOPED_TRACE(missing);
    client_.cmd({"FLUSHALL"});
    // "c" has a field but no copy in the list. A script that ran through would drop it and record
    // "a", so an unchanged record shows that neither happened.
    fill({"head", "a", "a", "b"}, {{"c", "3"}});
    // The reset clears what the previous pass granted; without it the right left out now would
    // still be there from the pass before.
    std::vector<std::string> acl = {"ACL", "SETUSER", "archiver", "reset", "on", ">pw", "~*"};
    for (const char* r : {"+eval", "+lrem", "+llen", "+lrange", "+exists", "+hmget", "+hset",
                          "+hkeys", "+hdel", "+del", "+expire"}) {
      if (std::string(r) != missing) acl.push_back(r);
    }
    ASSERT_EQ(client_.cmd(acl), "OK");
    // Made after the ACL command, because the connection logs in as archiver when it is dialled.
    RedisPool pool("redis://archiver:pw@" + server_->address());
    std::unique_ptr<RedisConn> conn = pool.borrow();
    const RedisResult r = conn->command(onceDeleteCommand(*conn, kUser, kTtl, {{"a", 1, 1}}));
    EXPECT_TRUE(r.err.message().starts_with("NOPERM")) << r.err.message();
    EXPECT_EQ(client_.lrangeAll(kUser), (std::vector<std::string>{"head", "a", "a", "b"}));
    EXPECT_EQ(recordOf({"c"}), (Fields{{"c", "3"}}));
    conn->release();
  }
  // FLUSHALL removes keys but not ACL users, and the server is shared with the other tests of the
  // suite.
  client_.cmd({"ACL", "DELUSER", "archiver"});
}

}  // namespace
}  // namespace vardek
