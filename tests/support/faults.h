// Helpers of the fault tests: a workload of many users seeded into Redis with
// pipelined commands, a capture of where every seeded entry stands afterwards
// (in its Redis list, stored in MongoDB, or both), and the audit that checks
// a capture against the workload. Used from a test's own thread.
//
// The audit knows the login entry rules only as far as the workload needs
// them: an entry is well-formed when it has at least three colon-separated
// fields and its second field is a decimal integer within the range of login
// times (see kMaxSeconds); it is then expected as
// one document with the user, the first and third fields and the time. The
// workloads never seed an entry with exactly one colon, whose outcome the
// system leaves open. This reading of the rules is the audit's own on
// purpose: it does not call the system's parser, so that a fault there shows
// as a difference here.
//
// What the audit calls a fault is always wrong, whatever happened to the run:
// a well-formed entry neither stored nor in its list, a document that no
// seeded entry explains, a list whose head is gone or whose remaining entries
// are not the seeded ones in their seeded order. What depends on the fault
// that the test made (users left out of llindex, entries stored twice or
// stored and still listed) is reported for the test to judge.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/entries.h"
#include "support/redis_args.h"

namespace vardek::test::faults {

// The document an entry becomes, by the fields the audit matches.
struct DocKey {
  std::string user, protocol, ip;
  int64_t dateMs = 0;
  auto operator<=>(const DocKey&) const = default;
};

// One seeded list element after the head; doc is empty for a malformed one.
struct Seeded {
  std::string text;
  std::optional<DocKey> doc;
};

// Bytes as C-style escapes, so that names with NUL or non-UTF-8 bytes show
// in failure messages.
std::string printable(const std::string& s, size_t limit = 80);

std::string printable(const DocKey& k);

// The tests of this namespace write their entries as f::entry(...).
using test::entry;

// Login times are kept to the nanosecond, which holds about 292 years either
// side of 1970; a time beyond that is a date error like a number that does
// not fit.
inline constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;

// The document that a well-formed entry becomes; nullopt for a malformed one.
std::optional<DocKey> expectedDoc(const std::string& user, const std::string& text);

// Replies of a pipelined batch, in the form the helpers need.
struct Reply {
  int type = 0;
  std::string text;                // string, status, error
  long long integer = 0;           // integer
  std::vector<std::string> items;  // array of strings
};

// Sends the commands over one connection in batches, each batch written at
// once and its replies read afterwards.
std::vector<Reply> pipeline(const std::string& address,
                            const std::vector<std::vector<std::string>>& cmds);

// Something that runs commands and gives their replies in order: pipeline on
// one server, or a cluster client that routes each command.
using Pipeline = std::function<std::vector<Reply>(const std::vector<std::vector<std::string>>&)>;

// Users and their lists; every list is seeded as kHead and the entries, and
// every user is added to llindex (seedCommands).
class Workload {
 public:
  void add(const std::string& user, const std::vector<std::string>& entries) {
    std::vector<Seeded>& list = users_[user];
    for (const std::string& e : entries) {
      if (std::count(e.begin(), e.end(), ':') == 1) {
        ADD_FAILURE() << "workload entry with one colon: " << printable(e);
      }
      std::optional<DocKey> doc = expectedDoc(user, e);
      if (doc && storedForm_) {
        doc->user = storedForm_(doc->user);
        doc->protocol = storedForm_(doc->protocol);
        doc->ip = storedForm_(doc->ip);
      }
      list.push_back(Seeded{e, doc});
    }
  }

  // How the server gives back the strings of the entries added from now on,
  // when it does not keep them as they are.
  void storedForm(std::function<std::string(const std::string&)> form) {
    storedForm_ = std::move(form);
  }

  // users × entries well-formed entries, each distinct, of the time given.
  void addMany(const std::string& prefix, int users, int entries, int64_t seconds) {
    for (int u = 0; u < users; ++u) {
      std::vector<std::string> list;
      for (int e = 0; e < entries; ++e) {
        list.push_back(entry("imap", seconds,
                             "10." + std::to_string(u / 256) + "." + std::to_string(u % 256) + "." +
                                 std::to_string(e)));
      }
      add(prefix + std::to_string(u), list);
    }
  }

  const std::map<std::string, std::vector<Seeded>>& users() const { return users_; }

  int64_t wellFormed() const {
    int64_t n = 0;
    for (const auto& [user, list] : users_) {
      for (const Seeded& s : list) n += s.doc ? 1 : 0;
    }
    return n;
  }

  void seed(const std::string& address) const {
    seed([&address](const auto& cmds) { return pipeline(address, cmds); });
  }

  void seed(const Pipeline& redis) const {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& [user, list] : users_) {
      std::vector<std::string> texts;
      for (const Seeded& s : list) texts.push_back(s.text);
      for (auto& command : seedCommands(user, texts)) cmds.push_back(std::move(command));
    }
    std::vector<Reply> replies = redis(cmds);
    ASSERT_EQ(replies.size(), cmds.size());
    for (const Reply& r : replies) ASSERT_NE(r.type, REDIS_REPLY_ERROR) << r.text;
  }

 private:
  std::map<std::string, std::vector<Seeded>> users_;
  std::function<std::string(const std::string&)> storedForm_;
};

// Where things stand at one moment: the workload's lists with their expiry,
// llindex, and every document in the databases named.
struct State {
  std::map<std::string, std::vector<std::string>> lists;  // whole list, head first
  std::map<std::string, int64_t> ttl;                     // -1: none, -2: no key
  std::set<std::string> index;
  std::map<DocKey, int> stored;
  int64_t docs = 0;
};

State capture(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
              const std::vector<std::string>& databases);
State capture(const Workload& w, const Pipeline& redis, MongoClient& mongo,
              const std::vector<std::string>& databases);

// A capture taken once the servers have finished what a client that went
// away had sent them: an insert that was on its way when its client was
// killed is still stored by the server afterwards. Two captures a little
// apart that agree mark that point.
State captureSettled(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
                     const std::vector<std::string>& databases);
State captureSettled(const Workload& w, const Pipeline& redis, MongoClient& mongo,
                     const std::vector<std::string>& databases);

struct Audit {
  std::vector<std::string> faults;    // always wrong, see the top of this file
  std::set<std::string> leftOut;      // entries after the head, not in llindex
  std::set<std::string> popped;       // not in llindex
  std::set<std::string> finished;     // the list has an expiry: its remover ran to the end
  std::set<std::string> storedUsers;  // users with at least one document
  std::set<DocKey> storedAndListed;   // a later pass stores these again
  std::map<DocKey, int> duplicates;   // extra copies beyond the first
  int64_t stored = 0;                 // documents of seeded entries
  int64_t listed = 0;                 // entries after the heads
  int64_t malformedListed = 0;        // of them malformed
};

Audit audit(const Workload& w, const State& s);

std::vector<std::string> names(const std::set<std::string>& users);

std::vector<std::string> names(const std::set<DocKey>& docs);

// The keys of the duplicates, to compare with storedAndListed of an earlier
// capture.
std::set<DocKey> keys(const std::map<DocKey, int>& dups);

int64_t total(const std::map<DocKey, int>& dups);

// The last Stop line of a run's standard output.
bool lastStop(const std::string& out, StopCounts* stop);

// The run of the program in home with args, under a time limit that leaves
// room for heavy work on a loaded machine.
Command runCommand(const Home& home, const std::vector<std::string>& args);

int64_t scard(RedisClient& redis);

// The users that the records of popped users name, by their members
// ("<token> <user>"), on one server or through a cluster client.
std::set<std::string> recordedUsers(const Pipeline& redis);
std::set<std::string> recordedUsers(const std::string& address);

// Expects in log one "Back in llindex:" line of the recovery for each of
// users, whose run popped them and died.
void expectEachBroughtBack(const std::string& log, const std::set<std::string>& users);

// The users of w whose list has an expiry: their remover has run to the end.
// A run pops users in batches ahead of its workers, so llindex's size says
// how far it has popped, not how far it has got.
int64_t finishedUsers(const std::string& address, const Workload& w);

// Stops the Redis server with a snapshot of its data, so that the server
// brought back by start() holds the data of the moment it went away.
void stopRedisKeepingData(RedisServer& server);

// Takes the MongoDB server away at once, as a crash would: its own stop asks
// it to shut down, and FerretDB then goes on serving the open connections
// for seconds. The server is a child of this test program, found by its
// listen address; stop() then reaps it, and start() brings it back on the
// same port with the same data.
void crashMongo(MongoServer& server);

// Creates the collections (database, name) that a run will insert into.
// FerretDB killed while it creates a database can leave that database's file
// without its catalogue, and then refuses to start on its data again; with
// the collections there before the crash it only ever adds documents.
void createCollections(const std::string& uri,
                       const std::vector<std::pair<std::string, std::string>>& names);

// The fixture of the fault tests: one Redis and one MongoDB-compatible server
// per test program (RunTest), and the audit of a workload against them.
// The audit of a run cut off with users in flight (killed, or its Redis
// gone): the users popped and not finished. At most three per worker index
// are in flight (one at each hand-off); only they keep entries out of
// llindex or have entries both stored and listed; a user never popped is
// untouched, unless a stop cut it and its remover put it back. Returns them
// for the test's own checks.
std::set<std::string> expectOnlyInFlightUnfinished(const Audit& a, const Workload& w, int workers);

// Every user the run left out of llindex with entries is named in its log
// by a "Not back in llindex: <user> - <error>" line, the one way an operator
// learns whom to put back, except at most as many as the log has "Pop reply
// lost: " lines (a pop whose reply was lost took a name the run never
// learned).
void expectLeftOutNamed(const Audit& a, const std::string& log);

class FaultTest : public RunTest {
 protected:
  // Empties both stores between the cases of one test.
  void reset() {
    redis().cmd({"FLUSHALL"});
    mongo().drop(db());
    mongo().drop("lastlogin");
  }

  // The audit of the stores as they are now.
  Audit auditNow(const Workload& w) {
    return audit(w, capture(w, redisServer().address(), mongo(), {db(), "lastlogin"}));
  }

  // The same once the stores have settled after a run that was cut off.
  Audit auditSettled(const Workload& w) {
    return audit(w, captureSettled(w, redisServer().address(), mongo(), {db(), "lastlogin"}));
  }
};

}  // namespace vardek::test::faults
