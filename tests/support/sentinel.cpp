// The sentinel group: the data servers are RedisServer fixtures (the
// replicas started with --replicaof), the sentinels children of their own
// with a conf file each in the group's folder, which they rewrite as they
// learn the group, so a sentinel started again comes back knowing it.
//
// Every wait asks the servers themselves, on connections of its own with a
// short limit, and fails the test with the sentinels' logs when the group
// does not get where it should within the limit.
#include "support/sentinel.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/e2e.h"
#include "support/redis_args.h"
#include "support/server_process.h"

namespace vardek::test {
namespace {

// Applies to each wait by itself: failover() waits twice, for the command to be accepted and then
// for the promotion, so it can take about a minute before it fails.
constexpr auto kSettleLimit = std::chrono::seconds(30);

// Integer, nil and array replies carry no text in str, so they are handled before it is read.
// Errors come out as their message, like any string, so callers must compare the content. A nested
// array becomes one entry, which is enough where only the number of entries counts.
std::string replyText(const redisReply* r) {
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  if (r->type == REDIS_REPLY_NIL) return "(nil)";
  if (r->type == REDIS_REPLY_ARRAY) return "(array of " + std::to_string(r->elements) + ")";
  return std::string(r->str, r->len);
}

// The reply of one command to 127.0.0.1:port, after an AUTH with password
// when one is given: an array as its elements, anything else as one text;
// nullopt when the server cannot be reached within a second.
std::optional<std::vector<std::string>> ask(int port, const std::string& password,
                                            const std::vector<std::string>& args) {
  const timeval limit{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, limit);
  if (c == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  if (c->err == 0 && redisSetTimeout(c, limit) == REDIS_OK) {
    // The reply to AUTH is dropped; if the password was refused, that shows in what the server
    // answers to the command itself.
    if (!password.empty()) {
      auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
      if (a != nullptr) freeReplyObject(a);
    }
    RedisArgs argv(args);
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, argv.argc(), argv.argv(), argv.lens()));
    if (r != nullptr) {
      // Set before the elements are added, so an empty array gives an empty vector and not
      // nullopt. sentinelSettled relies on this when it expects no replicas.
      out.emplace();
      if (r->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; ++i) out->push_back(replyText(r->element[i]));
      } else {
        out->push_back(replyText(r));
      }
      freeReplyObject(r);
    }
  }
  redisFree(c);
  return out;
}

int portOf(const std::string& hostPort) {
  return std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
}

}  // namespace

// Builds the group in the order its parts depend on each other: the master first, since the
// replicas need its port, then the sentinels, whose conf names a running server. It returns only
// when replication and the sentinels' view are complete, so a test can start a failover at once.
SentinelGroup::SentinelGroup(SentinelSetup setup) : setup_(std::move(setup)) {
  dir_ = makeServerDir("vardek-sentinel");
  // Any of them may become the master: each starts a replica's sync at
  // once, not after the 5 s a master waits for more replicas by default.
  std::vector<std::string> auth = {"--repl-diskless-sync-delay", "0"};
  // Each server gets the password both to demand and to present, because a failover can turn a
  // replica into the master and the old master into a replica.
  if (!setup_.password.empty()) {
    auth = with(auth, {"--requirepass", setup_.password, "--masterauth", setup_.password});
  }
  auth = with(auth, setup_.extra);
  servers_.push_back(std::make_unique<RedisServer>(auth));
  const std::string masterPort = std::to_string(servers_[0]->port());
  for (int i = 0; i < setup_.replicas; ++i) {
    servers_.push_back(
        std::make_unique<RedisServer>(with(auth, {"--replicaof", "127.0.0.1", masterPort})));
  }
  for (int i = 0; i < setup_.sentinels; ++i) {
    Sentinel s;
    s.port = freePort();
    s.conf = fmt::format("{}/sentinel-{}.conf", dir_, i);
    s.log = fmt::format("{}/sentinel-{}.log", dir_, i);
    // Stored before the two calls below, which look the sentinel up by its index.
    sentinels_.push_back(s);
    writeConf(i);
    startSentinel(i);
  }
  awaitSettled();
}

// The sentinels go first, so none is left to take the stopping data servers for a failure, and the
// folder goes last because the sentinels write into it. The error_code form keeps a failed removal
// from throwing out of the destructor.
SentinelGroup::~SentinelGroup() {
  for (Sentinel& s : sentinels_) stopServer(&s.pid);
  servers_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The list may be shorter than the group: with three sentinels and one password, sentinels 1 and 2
// have none.
std::string SentinelGroup::sentinelPassword(int i) const {
  return static_cast<size_t>(i) < setup_.sentinelPasswords.size() ? setup_.sentinelPasswords[i]
                                                                  : "";
}

// The quorum is two, or one when there is a single sentinel, which could otherwise never agree
// with anyone that the master is down.
void SentinelGroup::writeConf(int i) const {
  const std::string n = kName;
  std::string conf = fmt::format(
      "port {}\nbind 127.0.0.1\ndaemonize no\ndir {}\n"
      "sentinel monitor {} 127.0.0.1 {} {}\n"
      "sentinel down-after-milliseconds {} 3000\n"
      "sentinel failover-timeout {} 4000\n"
      "sentinel parallel-syncs {} 2\n",
      sentinels_[i].port, dir_, n, watched().port(), std::min(2, setup_.sentinels), n, n, n);
  if (!setup_.password.empty())
    conf += fmt::format("sentinel auth-pass {} {}\n", n, setup_.password);
  if (!sentinelPassword(i).empty()) conf += "requirepass " + sentinelPassword(i) + "\n";
  // A sentinel has one password to present to the others, so the first non-empty one goes into
  // every conf: with passwords "" and "b", both get "b".
  for (const std::string& p : setup_.sentinelPasswords) {
    if (p.empty()) continue;
    conf += "sentinel sentinel-pass " + p + "\n";
    break;
  }
  writeFile(sentinels_[i].conf, conf);
}

// Does nothing for a sentinel that is already running. The conf is not written again here, which
// lets a restarted sentinel keep what it had learned.
void SentinelGroup::startSentinel(int i) {
  Sentinel& s = sentinels_.at(i);
  if (s.pid > 0) return;
  s.pid = spawnServer({"/usr/bin/redis-server", s.conf, "--sentinel"}, s.log);
  const int port = s.port;
  const std::string password = sentinelPassword(i);
  awaitServer(&s.pid, "redis-sentinel", s.log, [port, password] {
    const auto r = ask(port, password, {"PING"});
    return r && r->size() == 1 && r->front() == "PONG";
  });
}

void SentinelGroup::stopSentinel(int i) {
  stopServer(&sentinels_.at(i).pid);
}

// An empty order means all sentinels by index; order {2, 0} lists sentinel 2 before sentinel 0.
// Stopped sentinels are listed too, so a test can put a dead one first.
std::string SentinelGroup::sentinelList(const std::vector<int>& order) const {
  std::vector<int> indexes = order;
  if (indexes.empty()) {
    for (size_t i = 0; i < sentinels_.size(); ++i) indexes.push_back(static_cast<int>(i));
  }
  std::string list;
  for (int i : indexes)
    list += fmt::format("{}127.0.0.1:{}", list.empty() ? "" : ",", sentinelPort(i));
  return list;
}

// The credentials go in unchanged, so a non-empty text must bring its own closing "@".
std::string SentinelGroup::address(const std::string& credentials,
                                   const std::vector<int>& order) const {
  return fmt::format("redis-sentinel://{}{}?master={}", credentials, sentinelList(order), kName);
}

RedisServer& SentinelGroup::server(const std::string& hostPort) {
  for (auto& s : servers_) {
    if (s->address() == hostPort) return *s;
  }
  failSetup("no data server of the sentinel group at " + hostPort);
}

// Gives an address only when all running sentinels name the same one. It is empty when one of them
// does not answer or does not know the name, when two disagree, or when none runs. Callers poll
// it, taking empty as not yet.
std::string SentinelGroup::master() const {
  std::string named;
  for (size_t i = 0; i < sentinels_.size(); ++i) {
    if (sentinels_[i].pid <= 0) continue;
    const auto r = ask(sentinels_[i].port, sentinelPassword(static_cast<int>(i)),
                       {"SENTINEL", "get-master-addr-by-name", kName});
    if (!r || r->size() != 2) return "";
    const std::string hp = (*r)[0] + ":" + (*r)[1];
    if (!named.empty() && named != hp) return "";
    named = hp;
  }
  return named;
}

// Goes by the sentinels' present view, not by the roles at the start: after a failover the old
// master is in the list. While master() is empty, all data servers are.
std::vector<std::string> SentinelGroup::replicas() const {
  const std::string m = master();
  std::vector<std::string> out;
  for (const auto& s : servers_) {
    if (s->address() != m) out.push_back(s->address());
  }
  return out;
}

// A sentinel does not count itself among the others, so in a group of three each must list two.
// The port is enough to tell the servers apart, as all share the loopback address.
bool SentinelGroup::sentinelSettled(int i) const {
  const std::string pw = sentinelPassword(i);
  const int port = sentinels_[i].port;
  const auto named = ask(port, pw, {"SENTINEL", "get-master-addr-by-name", kName});
  const auto replicas = ask(port, pw, {"SENTINEL", "replicas", kName});
  const auto others = ask(port, pw, {"SENTINEL", "sentinels", kName});
  // A watched replica has no replicas of its own.
  const size_t replicaCount = setup_.watchReplica ? 0 : static_cast<size_t>(setup_.replicas);
  return named && named->size() == 2 && (*named)[1] == std::to_string(watched().port()) &&
         replicas && replicas->size() == replicaCount && others &&
         others->size() == static_cast<size_t>(setup_.sentinels - 1);
}

void SentinelGroup::awaitSettled() const {
  const bool settled = waitFor(
      [this] {
        // Starts at 1 because server 0 began as the master and has no link to one. The replicas
        // are asked directly, since a sentinel can know of a replica that is still syncing.
        for (size_t i = 1; i < servers_.size(); ++i) {
          const auto info = ask(servers_[i]->port(), setup_.password, {"INFO", "replication"});
          if (!info || info->front().find("master_link_status:up") == std::string::npos) {
            return false;
          }
        }
        for (size_t i = 0; i < sentinels_.size(); ++i) {
          if (!sentinelSettled(static_cast<int>(i))) return false;
        }
        return true;
      },
      kSettleLimit);
  if (!settled) failSetup("the sentinel group did not settle:\n" + fileTail(sentinels_[0].log));
}

// Needs old as it was before the failover began. The sentinels' agreement alone is not enough: the
// named server must also report the master role itself, so a test does not write to it too early.
std::string SentinelGroup::awaitNewMaster(const std::string& old) {
  std::string found;
  const bool promoted = waitFor(
      [&] {
        found = master();
        if (found.empty() || found == old) return false;
        const auto role = ask(portOf(found), setup_.password, {"ROLE"});
        return role && !role->empty() && role->front() == "master";
      },
      kSettleLimit);
  if (!promoted) failSetup("no new master after " + old + ":\n" + fileTail(sentinels_[0].log));
  return found;
}

std::string SentinelGroup::failover() {
  // Read before the command goes out, as afterwards the sentinels may already name the new master
  // and the wait would have nothing to compare with.
  const std::string old = master();
  if (old.empty()) failSetup("the sentinels do not agree on a master");
  size_t first = 0;
  while (first < sentinels_.size() && sentinels_[first].pid <= 0) ++first;
  if (first == sentinels_.size()) failSetup("no sentinel is running");
  const int i = static_cast<int>(first);
  // A replica the sentinels have not yet found fit answers NOGOODSLAVE for
  // a moment.
  std::string answer;
  const bool started = waitFor(
      [&] {
        const auto r =
            ask(sentinels_[i].port, sentinelPassword(i), {"SENTINEL", "FAILOVER", kName});
        // Keeps the latest refusal, so that a failure after the limit can say why the failover
        // never started.
        answer = r ? r->front() : "(no answer)";
        return answer == "OK";
      },
      kSettleLimit);
  if (!started) failSetup("SENTINEL FAILOVER: " + answer);
  return awaitNewMaster(old);
}

}  // namespace vardek::test
