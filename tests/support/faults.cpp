/*
 * Judges a run that met a fault by what it left in the stores. capture reads the lists, their
 * TTLs, llindex and the stored documents into a State, audit holds that State against the entries
 * the Workload seeded, and the expect functions check the Audit or the log. capture is no atomic
 * snapshot, so use captureSettled while writes may still land. Other helpers prepare, stop or kill
 * servers and query Redis.
 */
#include "support/faults.h"

#include <arpa/inet.h>

#include "pipeline/popped.h"

namespace vardek::test::faults {

// limit counts bytes of s, not of the result. The backslash is escaped too, so the output stays
// unambiguous: a line feed becomes \x0a, a backslash \x5c.
std::string printable(const std::string& s, size_t limit) {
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

std::string printable(const DocKey& k) {
  return printable(k.user) + "/" + printable(k.protocol) + "/" + printable(k.ip) + "/" +
         std::to_string(k.dateMs);
}

std::optional<DocKey> expectedDoc(const std::string& user, const std::string& text) {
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
  // Refuses an empty number, a bare sign and more than 12 digits, which keeps stoll and the later
  // multiplication by 1000 within int64_t.
  if (digits == t.size() || digits + 12 < t.size()) return std::nullopt;
  for (size_t i = digits; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int64_t seconds = std::stoll(t);
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  // The whole text after the second colon when it is an IPv6 address.
  const std::string rest = text.substr(fields[0].size() + fields[1].size() + 2);
  in6_addr v6{};
  const bool whole = fields.size() > 3 && ::inet_pton(AF_INET6, rest.c_str(), &v6) == 1;
  return DocKey{user, fields[0], whole ? rest : fields[2], seconds * 1000};
}

// Reply i answers command i, but a failed connection or read returns only the replies had so far.
// An error reply from Redis is no failure here; it shows in type and text.
std::vector<Reply> pipeline(const std::string& address,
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
  // Appending only fills hiredis's output buffer; the first redisGetReply of a batch sends it.
  // 1000 commands go as 512 and 488, which bounds the replies waiting to be read.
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

State capture(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
              const std::vector<std::string>& databases) {
  return capture(
      w, [&redisAddress](const auto& cmds) { return pipeline(redisAddress, cmds); }, mongo,
      databases);
}

State capture(const Workload& w, const Pipeline& redis, MongoClient& mongo,
              const std::vector<std::string>& databases) {
  State s;
  std::vector<std::vector<std::string>> cmds;
  for (const auto& [user, list] : w.users()) {
    cmds.push_back({"LRANGE", user, "0", "-1"});
    cmds.push_back({"TTL", user});
  }
  cmds.push_back({"SMEMBERS", "llindex"});
  std::vector<Reply> replies = redis(cmds);
  // Replies are matched to users by position, two per user and then llindex, so a short result
  // cannot be used and the State stays empty.
  if (replies.size() != cmds.size()) return s;
  size_t i = 0;
  for (const auto& [user, list] : w.users()) {
    s.lists[user] = replies[i++].items;
    s.ttl[user] = replies[i++].integer;
  }
  s.index.insert(replies[i].items.begin(), replies[i].items.end());
  // MongoDB is read after Redis, so an entry that leaves its list between the two reads still
  // counts as listed, not as lost.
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

State captureSettled(const Workload& w, const std::string& redisAddress, MongoClient& mongo,
                     const std::vector<std::string>& databases) {
  return captureSettled(
      w, [&redisAddress](const auto& cmds) { return pipeline(redisAddress, cmds); }, mongo,
      databases);
}

// Captures again after 300 ms until two captures in a row agree, for at most 20 rounds; the last
// one is returned even if nothing settled.
State captureSettled(const Workload& w, const Pipeline& redis, MongoClient& mongo,
                     const std::vector<std::string>& databases) {
  State last = capture(w, redis, mongo, databases);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    State next = capture(w, redis, mongo, databases);
    // TTLs are left out, as they count down by themselves in a store at rest.
    const bool same = next.stored == last.stored && next.lists == last.lists;
    last = std::move(next);
    if (same) break;
  }
  return last;
}

// A seeded copy is accounted for when it is stored or still listed. With an entry seeded twice,
// one document and one list element are fine, one document alone is a loss, and three documents
// are one duplicate. s needs a list and a TTL for every seeded user, or at() throws.
Audit audit(const Workload& w, const State& s) {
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
      // After the first element out of order only the counts above go on, so a user reports this
      // once. With a, b, c seeded, a list of a, c passes by skipping b; c, a fails, as at is
      // already past the end.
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
    // TTL answers -1 for a key without expiry and -2 for a missing key, so 0 and up mean an expiry
    // was set.
    if (s.ttl.at(user) >= 0) a.finished.insert(user);
    // Identical entries are as many documents as copies seeded: group the
    // seeded entries by the document they become.
    std::map<DocKey, std::pair<int, std::set<std::string>>> byDoc;
    for (const Seeded& e : seeded) {
      if (!e.doc) continue;
      auto& [n, texts] = byDoc[*e.doc];
      ++n;
      // Different texts can mean one document, as +1700000000 and 1700000000 do; the set lets each
      // text's list count be added once.
      texts.insert(e.text);
    }
    for (const auto& [key, seededCopies] : byDoc) {
      const auto& [n, texts] = seededCopies;
      seededDocs[key] += n;
      auto found = s.stored.find(key);
      const int copies = found == s.stored.end() ? 0 : found->second;
      int listed = 0;
      for (const std::string& text : texts) listed += inList[text];
      if (copies + listed < n) a.faults.push_back(who + ": lost " + printable(*texts.begin()));
      if (copies > 0) a.storedUsers.insert(user);
      if (copies > 0 && listed > 0) a.storedAndListed.insert(key);
      if (copies > n) a.duplicates[key] = copies - n;
    }
  }
  for (const auto& [key, copies] : s.stored) {
    // Entries without an expected document add nothing to seededDocs, so a document made from one
    // is stray too. a.stored includes duplicates.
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

std::vector<std::string> names(const std::set<std::string>& users) {
  std::vector<std::string> out;
  for (const std::string& u : users) out.push_back(printable(u));
  return out;
}

std::vector<std::string> names(const std::set<DocKey>& docs) {
  std::vector<std::string> out;
  for (const DocKey& d : docs) out.push_back(printable(d));
  return out;
}

std::set<DocKey> keys(const std::map<DocKey, int>& dups) {
  std::set<DocKey> out;
  for (const auto& [k, n] : dups) out.insert(k);
  return out;
}

int64_t total(const std::map<DocKey, int>& dups) {
  int64_t n = 0;
  for (const auto& [k, c] : dups) n += c;
  return n;
}

bool lastStop(const std::string& out, StopCounts* stop) {
  std::vector<std::string> lines = splitLines(out);
  // The last line that begins with "Stop " decides: if it is malformed the answer is false, and
  // earlier ones are not tried.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("Stop ")) return parseStop(*it, stop);
  }
  return false;
}

Command runCommand(const Home& home, const std::vector<std::string>& args) {
  Command c = home.command(args);
  c.timeout = std::chrono::seconds(150);
  return c;
}

int64_t scard(RedisClient& redis) {
  return std::stoll(redis.cmd({"SCARD", "llindex"}));
}

std::set<std::string> recordedUsers(const Pipeline& redis) {
  std::set<std::string> users;
  // The braces are a Redis Cluster hash tag: the key falls in the same slot as llindex.
  const std::vector<Reply> replies = redis({{"ZRANGE", "vardek:popped:{llindex}", "0", "-1"}});
  for (const std::string& m : replies.at(0).items) {
    // The user starts after the first space, so spaces within the name survive: "7 a b" gives "a
    // b".
    users.insert(m.substr(m.find(' ') + 1));
  }
  return users;
}

std::set<std::string> recordedUsers(const std::string& address) {
  return recordedUsers([&address](const auto& cmds) { return pipeline(address, cmds); });
}

void expectEachBroughtBack(const std::string& log, const std::set<std::string>& users) {
  for (const std::string& u : users) {
    // Fixed text on both sides of the name keeps user a from being counted in a line about ba.
    EXPECT_EQ(test::countOf(
                  log, "Back in llindex: " + u + " - the run that popped it did not finish it\n"),
              1u)
        << u << "\n"
        << log;
  }
}

int64_t finishedUsers(const std::string& address, const Workload& w) {
  std::vector<std::vector<std::string>> cmds;
  for (const auto& [user, list] : w.users()) cmds.push_back({"TTL", user});
  int64_t n = 0;
  for (const Reply& r : pipeline(address, cmds)) n += r.integer >= 0 ? 1 : 0;
  return n;
}

void stopRedisKeepingData(RedisServer& server) {
  const std::string address = server.address();
  redisContext* c = redisConnect("127.0.0.1", server.port());
  if (c != nullptr && c->err == 0) {
    // SAVE writes the data to disk even without configured save points. A server that shuts down
    // closes the connection without a reply, so null is the good case.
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

// Finds the server among this process's children by its listen argument and sends SIGKILL, which
// cannot be caught, so it gets no chance to shut down in order. A process that ends during the
// walk reads as "" and is passed over.
void crashMongo(MongoServer& server) {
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
    // The command name may itself hold spaces or parentheses, so reading starts after the last
    // one: 42 (a b) S 17 gives state S and parent 17.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
  }
  server.stop();
}

void createCollections(const std::string& uri,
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

void expectLeftOutNamed(const Audit& a, const std::string& log) {
  std::vector<std::string> unnamed;
  for (const std::string& u : a.leftOut) {
    if (log.find("Not back in llindex: " + u + " - ") == std::string::npos) unnamed.push_back(u);
  }
  // A lost pop reply can hide up to kPopBatch names, which the run then cannot log. With no such
  // line in the log, every left-out user must be named.
  EXPECT_LE(unnamed.size(), countOf(log, "Pop reply lost: ") * kPopBatch)
      << "left out of llindex, not named: " << ::testing::PrintToString(unnamed);
}

// A user is unfinished when out of llindex and without an expiry. Only such users may be left out
// with entries or have a login both stored and listed, and their number is bounded: 4 workers
// allow 12 + kPopBatch.
std::set<std::string> expectOnlyInFlightUnfinished(const Audit& a, const Workload& w, int workers) {
  std::set<std::string> unfinished;
  for (const std::string& u : a.popped) {
    if (a.finished.count(u) == 0) unfinished.insert(u);
  }
  EXPECT_LE(unfinished.size(), static_cast<size_t>(3 * workers + kPopBatch)) << unfinished.size();
  for (const std::string& u : a.leftOut) EXPECT_EQ(unfinished.count(u), 1u) << u;
  for (const DocKey& d : a.storedAndListed) EXPECT_EQ(unfinished.count(d.user), 1u) << d.user;
  for (const auto& [user, list] : w.users()) {
    // A user cut by a stop and put back by its remover is in llindex with
    // its pass run to the end; only what it still lists is left for later.
    if (a.popped.count(user) > 0 || a.finished.count(user) > 0) continue;
    EXPECT_EQ(a.storedUsers.count(user), 0u) << user;
  }
  return unfinished;
}

}  // namespace vardek::test::faults
