// Batched inserts against real FerretDB servers (SQLite and PostgreSQL): the
// plan that cuts documents into commands by the server's limits, the same
// stored documents as single inserts, each document's outcome read from the
// reply by its index, and the failures of a whole command.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stores/mongo.h"
#include "support/recording_relay.h"
#include "support/servers.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::MongoBackend;
using test::MongoClient;
using test::MongoServer;
using test::RecordingRelay;
using test::StoredLogin;

// FerretDB's maxBsonObjectSize, as its handshake gives it.
constexpr int64_t kMaxBson = 16 * 1024 * 1024;

TimePoint atSeconds(int64_t s) {
  return TimePoint(std::chrono::seconds(s));
}

MongoLogin login(const std::string& user, int64_t date, const std::string& ip = "10.0.0.1") {
  return MongoLogin{user, "imap", ip, atSeconds(date), atSeconds(1714723872) + 123456789ns};
}

// ---- the plan, against the bodies libbson builds ---------------------------

// A document of exactly size bytes: one string element padded to fit.
void appendSized(bson_t* parent, const char* key, int64_t size) {
  bson_t doc;
  bson_append_document_begin(parent, key, -1, &doc);
  // length 4, type 1, "p\0" 2, string length 4, the text, its zero, closing zero
  const std::string pad(static_cast<size_t>(size - 4 - 1 - 2 - 4 - 1 - 1), 'x');
  BSON_APPEND_UTF8(&doc, "p", pad.c_str());
  bson_append_document_end(parent, &doc);
}

uint32_t builtCommandSize(const std::vector<int64_t>& sizes, const std::string& name) {
  bson_t cmd = BSON_INITIALIZER;
  bson_t documents;
  BSON_APPEND_UTF8(&cmd, "insert", name.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "documents", &documents);
  for (size_t i = 0; i < sizes.size(); ++i) {
    appendSized(&documents, std::to_string(i).c_str(), sizes[i]);
  }
  bson_append_array_end(&cmd, &documents);
  BSON_APPEND_BOOL(&cmd, "ordered", false);
  const uint32_t len = cmd.len;
  bson_destroy(&cmd);
  return len;
}

TEST(InsertCommandPlan, SizeIsTheLengthOfTheBuiltBody) {
  // Index keys grow a digit at 10, 100 and 1000 documents.
  for (const size_t n : {0u, 1u, 10u, 11u, 100u, 101u, 1001u}) {
    SCOPED_TRACE(n);
    const std::vector<int64_t> sizes(n, 96);
    EXPECT_EQ(insertCommandSize(sizes, std::string("lastlogin_1703").size()),
              builtCommandSize(sizes, "lastlogin_1703"));
  }
}

TEST(InsertCommandPlan, CutsByBytesAndByCount) {
  const size_t name = std::string("lastlogin_1703").size();
  const std::vector<int64_t> four(4, 100);
  const int64_t three = insertCommandSize(std::vector<int64_t>(3, 100), name);
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    int64_t maxBytes, maxDocs;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"nothing", {}, kMaxBson, 100'000, {}},
      {"all in one", four, kMaxBson, 100'000, {4}},
      {"by count", std::vector<int64_t>(5, 100), kMaxBson, 2, {2, 2, 1}},
      {"three fill a command exactly", four, three, 100'000, {3, 1}},
      {"one byte less holds two", four, three - 1, 100'000, {2, 2}},
      {"a document too large goes alone", {100, 5000, 100}, 1000, 100'000, {1, 1, 1}},
      {"a document too large first", {5000, 100, 100}, 1000, 100'000, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(planInsertCommands(c.sizes, name, c.maxBytes, c.maxDocs), c.want);
  }
}

// ---- against the servers ---------------------------------------------------

// The command documents of insert commands among those sent.
std::vector<std::string> insertCommands(RecordingRelay& relay) {
  std::vector<std::string> out;
  for (const std::string& body : relay.commands()) {
    bson_t doc;
    bson_iter_t it;
    if (bson_init_static(&doc, reinterpret_cast<const uint8_t*>(body.data()), body.size()) &&
        bson_iter_init(&it, &doc) && bson_iter_next(&it) &&
        std::string(bson_iter_key(&it)) == "insert") {
      out.push_back(body);
    }
  }
  return out;
}

// The field of a command document: its ordered flag, or its number of
// documents.
bool orderedOf(const std::string& body) {
  bson_t doc;
  bson_iter_t it;
  return bson_init_static(&doc, reinterpret_cast<const uint8_t*>(body.data()), body.size()) &&
         bson_iter_init_find(&it, &doc, "ordered") && bson_iter_as_bool(&it);
}

size_t documentsOf(const std::string& body) {
  bson_t doc;
  bson_iter_t it;
  bson_iter_t list;
  size_t n = 0;
  if (bson_init_static(&doc, reinterpret_cast<const uint8_t*>(body.data()), body.size()) &&
      bson_iter_init_find(&it, &doc, "documents") && bson_iter_recurse(&it, &list)) {
    while (bson_iter_next(&list)) ++n;
  }
  return n;
}

// The stored documents without their _id, in stored order.
std::vector<std::string> withoutIds(const std::vector<StoredLogin>& docs) {
  const size_t idElement = 1 + 4 + 12;  // type, "_id\0", the ObjectId
  std::vector<std::string> out;
  for (const StoredLogin& s : docs) out.push_back(s.raw.substr(4 + idElement));
  return out;
}

class MongoBatchTest : public ::testing::TestWithParam<MongoBackend> {
 protected:
  void SetUp() override {
    std::unique_ptr<MongoServer>& s = servers_[GetParam()];
    if (!s) s = std::make_unique<MongoServer>(GetParam());
    server_ = s.get();
    // A test that took the server away may have failed before it brought it
    // back.
    server_->start();
    audit_ = std::make_unique<MongoClient>(server_->uri());
    audit_->drop("lastlogin");
  }

  std::shared_ptr<MongoHandle> dial(const std::string& uri) {
    std::shared_ptr<MongoHandle> h;
    Error e = MongoHandle::dial(uri, &h);
    EXPECT_TRUE(e.ok()) << e.message();
    return h;
  }

  static inline std::map<MongoBackend, std::unique_ptr<MongoServer>> servers_;
  MongoServer* server_ = nullptr;
  std::unique_ptr<MongoClient> audit_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MongoBatchTest, test::kBackends, test::backendTestName);

TEST_P(MongoBatchTest, StoresTheSameDocumentsAsSingleInsertsInOneUnorderedCommand) {
  RecordingRelay relay(server_->port());
  auto h = dial(relay.uri());
  ASSERT_TRUE(h);
  std::vector<MongoLogin> docs = {
      login("bob", 1489579200),
      {"alice", "", "", atSeconds(0), atSeconds(-1)},
      login("jürgen@example.org", 1489579201, "2001:db8::1"),
      login("bob", 1489579200),  // equal documents are both stored
  };
  for (const MongoLogin& d : docs) {
    const Error e = h->insert(h->collection("lastlogin", "single"), d);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  const std::vector<Error> results = h->insertMany(h->collection("lastlogin", "batch"), docs);
  ASSERT_EQ(results.size(), docs.size());
  for (const Error& e : results) EXPECT_TRUE(e.ok()) << e.message();

  const std::vector<std::string> single = withoutIds(audit_->find("lastlogin", "single"));
  ASSERT_EQ(single.size(), docs.size());
  // The size the batches are cut by is that of the stored form.
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(h->documentSize(docs[i]), static_cast<int64_t>(4 + single[i].size())) << i;
  }
  EXPECT_EQ(withoutIds(audit_->find("lastlogin", "batch")), single);

  const std::vector<std::string> sent = insertCommands(relay);
  ASSERT_EQ(sent.size(), docs.size() + 1);
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_TRUE(orderedOf(sent[i])) << "a single insert is no longer ordered";
    EXPECT_EQ(documentsOf(sent[i]), 1u);
  }
  const std::string& batch = sent.back();
  EXPECT_FALSE(orderedOf(batch));
  EXPECT_EQ(documentsOf(batch), docs.size());
  EXPECT_EQ(batch.find(std::string("\x07_id") + std::string(1, '\0')), std::string::npos)
      << "the command carries an _id";
}

TEST_P(MongoBatchTest, DuplicateKeyFailsOnlyThatDocumentWithItsCode) {
  auto h = dial(server_->uri());
  ASSERT_TRUE(h);
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  audit_->uniqueIndex("lastlogin", "lastlogin_1703", {"user", "date"});
  ASSERT_TRUE(h->insert(c, login("bob", 1489579200)).ok());

  const std::vector<MongoLogin> docs = {login("alice", 1489579200), login("bob", 1489579200),
                                        login("carol", 1489579200)};
  const std::vector<Error> results = h->insertMany(c, docs);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok()) << results[0].message();
  ASSERT_FALSE(results[1].ok()) << "the duplicate was stored";
  EXPECT_EQ(results[1].code(), kMongoDuplicate) << results[1].message();
  EXPECT_TRUE(results[2].ok()) << results[2].message() << ": the command stopped at the refusal";

  std::vector<std::string> users;
  for (const StoredLogin& s : audit_->find("lastlogin", "lastlogin_1703")) users.push_back(s.user);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_P(MongoBatchTest, RefusedCommandFailsItsDocumentsAndTheHandleGoesOn) {
  auto h = dial(server_->uri());
  ASSERT_TRUE(h);
  const std::vector<MongoLogin> docs = {login("alice", 1489579200), login("bob", 1489579200)};
  for (const Error& e : h->insertMany(h->collection("lastlogin", "bad$name"), docs)) {
    EXPECT_FALSE(e.ok()) << "the server took an invalid collection name";
  }
  for (const Error& e : h->insertMany(h->collection("lastlogin", "lastlogin_1703"), docs)) {
    EXPECT_TRUE(e.ok()) << e.message();
  }
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 2u);
}

// The documents together are larger than one command may be: they go in
// several, each body within the server's maxBsonObjectSize; one document
// above it on its own is not sent, fails alone, and costs no connection.
TEST_P(MongoBatchTest, CommandsStayWithinMaxBsonObjectSize) {
  RecordingRelay relay(server_->port());
  auto h = dial(relay.uri());
  ASSERT_TRUE(h);
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  const std::string mib(1024 * 1024, 'a');
  std::vector<MongoLogin> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(login("user" + std::to_string(i), 1489579200, mib));
  docs.insert(docs.begin() + 7, login("huge", 1489579200, std::string(kMaxBson, 'b')));

  const std::vector<Error> results = h->insertMany(c, docs);
  ASSERT_EQ(results.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].User);
    EXPECT_EQ(!results[i].ok(), i == 7) << results[i].message();
  }
  EXPECT_EQ(results[7].code(), kMongoTooLarge) << results[7].message();
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 20u);

  const std::vector<std::string> sent = insertCommands(relay);
  size_t carried = 0;
  for (const std::string& body : sent) {
    EXPECT_LE(static_cast<int64_t>(body.size()), kMaxBson);
    carried += documentsOf(body);
  }
  EXPECT_GE(sent.size(), 2u);
  EXPECT_EQ(carried, 20u) << "the oversized document was sent";

  const std::vector<MongoLogin> after = {login("after", 1489579200)};
  for (const Error& e : h->insertMany(c, after)) {
    EXPECT_TRUE(e.ok()) << e.message();
  }
}

// The server restarted between two commands: the connection the first one
// used is gone, and the second command is tried once more on a fresh client.
TEST_P(MongoBatchTest, OneLostConnectionIsTriedOnceMoreOnAFreshClient) {
  auto h = dial(server_->uri());
  ASSERT_TRUE(h);
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  const std::vector<MongoLogin> docs = {login("alice", 1489579200), login("bob", 1489579200)};
  for (const Error& e : h->insertMany(c, docs)) ASSERT_TRUE(e.ok()) << e.message();
  server_->stop();
  server_->start();
  for (const Error& e : h->insertMany(c, docs)) EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 4u);
}

TEST_P(MongoBatchTest, LostServerFailsEveryDocumentAndEveryLaterInsert) {
  auto h = dial(server_->uri());
  ASSERT_TRUE(h);
  const Collection c = h->collection("lastlogin", "lastlogin_1703");
  const std::vector<MongoLogin> docs = {login("alice", 1489579200), login("bob", 1489579200),
                                        login("carol", 1489579200)};
  for (const Error& e : h->insertMany(c, docs)) ASSERT_TRUE(e.ok()) << e.message();

  server_->stop();
  const std::vector<Error> lost = h->insertMany(c, docs);
  ASSERT_EQ(lost.size(), 3u);
  ASSERT_FALSE(lost[0].ok());
  EXPECT_EQ(lost[0].code(), kMongoLost) << lost[0].message();
  for (const Error& e : lost) EXPECT_EQ(e.message(), lost[0].message());

  server_->start();
  for (const Error& e : h->insertMany(c, docs)) {
    EXPECT_EQ(e.message(), lost[0].message()) << "the handle reconnected";
  }
  EXPECT_EQ(h->insert(c, docs[0]).message(), lost[0].message());
  EXPECT_EQ(audit_->find("lastlogin", "lastlogin_1703").size(), 3u);
}

}  // namespace
}  // namespace vardek
