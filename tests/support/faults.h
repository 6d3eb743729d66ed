// Helpers of the fault tests: a workload of many users seeded into Redis with
// pipelined commands, a capture of where every seeded entry stands afterwards
// (in its Redis list, stored in MongoDB, or both), and the audit that checks
// a capture against the workload.
//
// The audit knows the login entry rules only as far as the workload needs
// them: an entry is well-formed when it has at least three colon-separated
// fields and its second field is a decimal integer within the range of login
// times (see kMaxSeconds); it is then expected as
// one document with the user, the first and third fields and the time. The
// workloads never seed an entry with exactly one colon, whose outcome the
// system leaves open.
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
inline std::string printable(const std::string& s, size_t limit = 80) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

inline std::string printable(const DocKey& k) {
  return printable(k.user) + "/" + printable(k.protocol) + "/" + printable(k.ip) + "/" +
         std::to_string(k.dateMs);
}

// The tests of this namespace write their entries as f::entry(...).
using test::entry;

// Login times are kept to the nanosecond, which holds about 292 years either
// side of 1970; a time beyond that is a date error like a number that does
// not fit.
inline constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;

// The document that a well-formed entry becomes; nullopt for a malformed one.
inline std::optional<DocKey> expectedDoc(const std::string& user, const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  fields.push_back(text.substr(start));
  if (fields.size() < 3) return std::nullopt;
  const std::string& t = fields[1];
  size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (digits == t.size() || digits + 12 < t.size()) return std::nullopt;
  for (size_t i = digits; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int64_t seconds = std::stoll(t);
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return DocKey{user, fields[0], fields[2], seconds * 1000};
}

// Replies of a pipelined batch, in the form the helpers need.
struct Reply {
  int type = 0;
  std::string text;                // string, status, error
  long long integer = 0;           // integer
  std::vector<std::string> items;  // array of strings
};

// Sends the commands over one connection in batches, each batch written at
// once and its replies read afterwards.
inline std::vector<Reply> pipeline(const std::string& address,
                                   const std::vector<std::vector<std::string>>& cmds) {
  std::vector<Reply> out;
  const auto colon = address.rfind(':');
  redisContext* c =
      redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)));
  if (c == nullptr || c->err != 0) {
    ADD_FAILURE() << "redis " << address << ": " << (c != nullptr ? c->errstr : "no memory");
    if (c != nullptr) redisFree(c);
    return out;
  }
  constexpr size_t kBatch = 512;
  for (size_t from = 0; from < cmds.size(); from += kBatch) {
    const size_t to = std::min(cmds.size(), from + kBatch);
    for (size_t i = from; i < to; ++i) {
      RedisArgs argv(cmds[i]);
      redisAppendCommandArgv(c, argv.argc(), argv.argv(), argv.lens());
    }
    for (size_t i = from; i < to; ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        ADD_FAILURE() << "redis " << address << ": " << c->errstr;
        redisFree(c);
        return out;
      }
      auto* r = static_cast<redisReply*>(raw);
      Reply rep;
      rep.type = r->type;
      rep.integer = r->integer;
      if (r->str != nullptr) rep.text.assign(r->str, r->len);
      for (size_t k = 0; k < r->elements; ++k) {
        rep.items.emplace_back(r->element[k]->str != nullptr
                                   ? std::string(r->element[k]->str, r->element[k]->len)
                                   : std::string());
      }
      freeReplyObject(r);
      out.push_back(std::move(rep));
    }
  }
  redisFree(c);
  return out;
}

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
    std::vector<std::vector<std::string>> cmds;
    for (const auto& [user, list] : users_) {
      std::vector<std::string> texts;
      for (const Seeded& s : list) texts.push_back(s.text);
      for (auto& command : seedCommands(user, texts)) cmds.push_back(std::move(command));
    }
    std::vector<Reply> replies = pipeline(address, cmds);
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

inline State capture(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
                     const std::vector<std::string>& databases) {
  State s;
  std::vector<std::vector<std::string>> cmds;
  for (const auto& [user, list] : w.users()) {
    cmds.push_back({"LRANGE", user, "0", "-1"});
    cmds.push_back({"TTL", user});
  }
  cmds.push_back({"SMEMBERS", "llindex"});
  std::vector<Reply> replies = pipeline(redisAddress, cmds);
  if (replies.size() != cmds.size()) return s;
  size_t i = 0;
  for (const auto& [user, list] : w.users()) {
    s.lists[user] = replies[i++].items;
    s.ttl[user] = replies[i++].integer;
  }
  s.index.insert(replies[i].items.begin(), replies[i].items.end());
  for (const std::string& db : databases) {
    for (const std::string& coll : mongo.collections(db)) {
      for (StoredLogin& d : mongo.find(db, coll)) {
        ++s.stored[DocKey{d.user, d.protocol, d.ip, d.dateMs}];
        ++s.docs;
      }
    }
  }
  return s;
}

// A capture taken once the servers have finished what a client that went
// away had sent them: an insert that was on its way when its client was
// killed is still stored by the server afterwards. Two captures a little
// apart that agree mark that point.
inline State captureSettled(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
                            const std::vector<std::string>& databases) {
  State last = capture(w, redisAddress, mongo, databases);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    State next = capture(w, redisAddress, mongo, databases);
    const bool same = next.stored == last.stored && next.lists == last.lists;
    last = std::move(next);
    if (same) break;
  }
  return last;
}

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

inline Audit audit(const Workload& w, const State& s) {
  Audit a;
  std::map<DocKey, int> seededDocs;
  for (const auto& [user, seeded] : w.users()) {
    const std::vector<std::string>& list = s.lists.at(user);
    const std::string who = printable(user);
    if (list.empty() || list[0] != kHead) a.faults.push_back(who + ": head lost");
    // The remaining entries are the seeded ones in seeded order, minus some.
    std::map<std::string, int> inList;
    size_t at = 0;
    bool inOrder = true;
    for (size_t k = 1; k < list.size(); ++k) {
      ++inList[list[k]];
      if (!expectedDoc(user, list[k])) ++a.malformedListed;
      if (!inOrder) continue;
      while (at < seeded.size() && seeded[at].text != list[k]) ++at;
      if (at == seeded.size()) {
        a.faults.push_back(who + ": list holds " + printable(list[k]) + " out of seeded order");
        inOrder = false;
      }
      ++at;
    }
    if (list.size() > 1) {
      a.listed += static_cast<int64_t>(list.size()) - 1;
      if (s.index.count(user) == 0) a.leftOut.insert(user);
    }
    if (s.index.count(user) == 0) a.popped.insert(user);
    if (s.ttl.at(user) >= 0) a.finished.insert(user);
    for (const Seeded& e : seeded) {
      if (!e.doc) continue;
      ++seededDocs[*e.doc];
      auto found = s.stored.find(*e.doc);
      const int copies = found == s.stored.end() ? 0 : found->second;
      const bool listed = inList[e.text] > 0;
      if (copies == 0 && !listed) a.faults.push_back(who + ": lost " + printable(e.text));
      if (copies > 0) a.storedUsers.insert(user);
      if (copies > 0 && listed) a.storedAndListed.insert(*e.doc);
      if (copies > 1) a.duplicates[*e.doc] = copies - 1;
    }
  }
  for (const auto& [key, copies] : s.stored) {
    if (seededDocs.count(key) == 0) {
      a.faults.push_back("stray document " + printable(key) + " x" + std::to_string(copies));
    } else {
      a.stored += copies;
    }
  }
  for (const std::string& user : s.index) {
    if (w.users().count(user) == 0)
      a.faults.push_back("unknown user in llindex: " + printable(user));
  }
  return a;
}

inline std::vector<std::string> names(const std::set<std::string>& users) {
  std::vector<std::string> out;
  for (const std::string& u : users) out.push_back(printable(u));
  return out;
}

inline std::vector<std::string> names(const std::set<DocKey>& docs) {
  std::vector<std::string> out;
  for (const DocKey& d : docs) out.push_back(printable(d));
  return out;
}

// The keys of the duplicates, to compare with storedAndListed of an earlier
// capture.
inline std::set<DocKey> keys(const std::map<DocKey, int>& dups) {
  std::set<DocKey> out;
  for (const auto& [k, n] : dups) out.insert(k);
  return out;
}

inline int64_t total(const std::map<DocKey, int>& dups) {
  int64_t n = 0;
  for (const auto& [k, c] : dups) n += c;
  return n;
}

// The last Stop line of a run's standard output.
inline bool lastStop(const std::string& out, StopCounts* stop) {
  std::vector<std::string> lines = splitLines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("Stop ")) return parseStop(*it, stop);
  }
  return false;
}

// The run of the program in home with args, under a time limit that leaves
// room for heavy work on a loaded machine.
inline Command runCommand(const Home& home, const std::vector<std::string>& args) {
  Command c = home.command(args);
  c.timeout = std::chrono::seconds(50);
  return c;
}

inline int64_t scard(RedisClient& redis) {
  return std::stoll(redis.cmd({"SCARD", "llindex"}));
}

// Stops the Redis server with a snapshot of its data, so that the server
// brought back by start() holds the data of the moment it went away.
inline void stopRedisKeepingData(RedisServer& server) {
  const std::string address = server.address();
  redisContext* c = redisConnect("127.0.0.1", server.port());
  if (c != nullptr && c->err == 0) {
    void* r = redisCommand(c, "SHUTDOWN SAVE");
    if (r != nullptr) freeReplyObject(r);  // an error reply: it did not shut down
  }
  if (c != nullptr) redisFree(c);
  // Wait until it no longer accepts connections, then reap it.
  waitFor([&] {
    redisContext* probe = redisConnect("127.0.0.1", server.port());
    const bool gone = probe == nullptr || probe->err != 0;
    if (probe != nullptr) redisFree(probe);
    return gone;
  });
  server.stop();
}

// Takes the MongoDB server away at once, as a crash would: its own stop asks
// it to shut down, and FerretDB then goes on serving the open connections
// for seconds. The server is a child of this test program, found by its
// listen address; stop() then reaps it, and start() brings it back on the
// same port with the same data.
inline void crashMongo(MongoServer& server) {
  const std::string listen = "--listen-addr=127.0.0.1:" + std::to_string(server.port());
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(proc.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if ((cmdline + " ").find(listen + " ") == std::string::npos) continue;
    const std::string stat = readFile(proc.path() / "stat");
    // The fields after the command's closing parenthesis: state, parent.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
  }
  server.stop();
}

// Creates the collections (database, name) that a run will insert into.
// FerretDB killed while it creates a database can leave that database's file
// without its catalogue, and then refuses to start on its data again; with
// the collections there before the crash it only ever adds documents.
inline void createCollections(const std::string& uri,
                              const std::vector<std::pair<std::string, std::string>>& names) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  ASSERT_NE(client, nullptr);
  for (const auto& [database, name] : names) {
    mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
    bson_error_t error;
    mongoc_collection_t* coll =
        mongoc_database_create_collection(db, name.c_str(), nullptr, &error);
    EXPECT_NE(coll, nullptr) << database << "." << name << ": " << error.message;
    if (coll != nullptr) mongoc_collection_destroy(coll);
    mongoc_database_destroy(db);
  }
  mongoc_client_destroy(client);
}

// The fixture of the fault tests: one Redis and one MongoDB-compatible server
// per test program (RunTest), and the audit of a workload against them.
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
