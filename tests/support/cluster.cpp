/*
 * Starts the nodes, has redis-cli join them, and holds the constructor in awaitOk until their own
 * reports agree. Questions about roles are answered by parsing a fresh CLUSTER NODES text each
 * time, since failovers and slot moves change the answer. On the client side commands go out
 * through at(), over one kept connection per node; run() wraps it with retries and redirects and
 * remembers in keyNode_ which node answered for a key. startMove and endMove are a pair joined by
 * moving_, and endMove drops the remembered nodes because the slot's owner has changed.
 */
#include "support/cluster.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/redis_args.h"
#include "support/server_process.h"

namespace vardek::test {
namespace {

using namespace std::chrono_literals;

// Copies everything out, so the caller may free r straight after. Arrays are taken one level deep:
// an element without text, such as an integer or a nested array, becomes an empty string and so
// keeps the later items at their positions.
faults::Reply toReply(const redisReply* r) {
  faults::Reply rep;
  rep.type = r->type;
  rep.integer = r->integer;
  if (r->str != nullptr) rep.text.assign(r->str, r->len);
  for (size_t k = 0; k < r->elements; ++k) {
    const redisReply* e = r->element[k];
    rep.items.emplace_back(e->str != nullptr ? std::string(e->str, e->len) : std::string());
  }
  return rep;
}

// The value of field in an INFO-style text ("name:value" lines).
std::string infoField(const std::string& info, const std::string& field) {
  std::istringstream in(info);
  std::string line;
  while (std::getline(in, line)) {
    // Redis ends these lines with CRLF and getline removes just the LF; with the CR left on, "ok"
    // would not compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The colon keeps a field from matching a longer name that starts with it. A missing field
    // gives the same empty text as an empty one.
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  }
  return "";
}

// The lines of CLUSTER NODES whose flags hold role ("master", "slave"), as
// host:port.
std::vector<std::string> nodesWith(const std::string& nodes, const std::string& role) {
  std::vector<std::string> out;
  std::istringstream in(nodes);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, addr, flags;
    fields >> id >> addr >> flags;
    // Flags come joined, as in "myself,master", hence the substring search. Looking for "fail"
    // also drops nodes merely suspected, which are flagged "fail?".
    if (flags.find(role) == std::string::npos || flags.find("fail") != std::string::npos) continue;
    out.push_back(addr.substr(0, addr.find('@')));
  }
  return out;
}

// The masters of CLUSTER NODES, each as "host:port ranges...", so that two
// nodes that differ about a slot's master differ here.
std::vector<std::string> mastersWithSlots(const std::string& nodes) {
  std::vector<std::string> out;
  std::istringstream in(nodes);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A line has eight fixed fields (id, address, flags, master, ping, pong, epoch, link state)
    // and then the slot ranges from index 8. A master without slots still passes and gives its
    // bare address.
    if (f.size() < 8 || f[2].find("master") == std::string::npos) continue;
    if (f[2].find("fail") != std::string::npos) continue;
    std::string entry = f[1].substr(0, f[1].find('@'));
    for (size_t i = 8; i < f.size(); ++i) entry += " " + f[i];
    out.push_back(entry);
  }
  return out;
}

}  // namespace

RedisClusterServers::RedisClusterServers(std::vector<std::string> extra, const ClusterTls& tls)
    : extra_(std::move(extra)) {
  // The bound i + 1 keeps a trailing option without a value from being read past the end, and
  // holds for an empty list too.
  for (size_t i = 0; i + 1 < extra_.size(); ++i) {
    if (extra_[i] == "--requirepass") password_ = extra_[i + 1];
  }
  std::vector<std::string> args = {"--cluster-enabled",      "yes",
                                   "--cluster-config-file",  "nodes.conf",
                                   "--cluster-node-timeout", "2000"};
  // A replica logs in to its master with masterauth; without it, replication would be refused once
  // the masters require a password.
  if (!password_.empty()) args.insert(args.end(), {"--masterauth", password_});
  args.insert(args.end(), extra_.begin(), extra_.end());
  // The cluster bus listens on a port of its own, picked like the server's
  // (the default, the server's port plus 10000, may be taken).
  for (int i = 0; i < 2 * kMasters; ++i) {
    std::vector<std::string> node = args;
    node.insert(node.end(), {"--cluster-port", std::to_string(freePort())});
    if (!tls.cert.empty()) {
      // Pushed once per node in the order of nodes_, so both vectors share their index.
      tlsPorts_.push_back(freePort());
      node.insert(node.end(), {"--tls-port", std::to_string(tlsPorts_.back()), "--tls-cert-file",
                               tls.cert, "--tls-key-file", tls.key, "--tls-ca-cert-file", tls.ca,
                               "--tls-auth-clients", "no", "--tls-cluster", "yes",
                               "--tls-replication", "yes", "--cluster-announce-hostname",
                               "localhost", "--cluster-preferred-endpoint-type", "hostname"});
    }
    nodes_.push_back(std::make_unique<RedisServer>(node));
  }
  std::vector<std::string> create = {"/usr/bin/redis-cli", "--cluster", "create"};
  // Six nodes with one replica each give three masters. Which node gets which role is left to
  // redis-cli, so later code asks for roles instead of deriving them from the index.
  for (const auto& n : nodes_) create.push_back(n->address());
  create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  if (!password_.empty()) create.insert(create.end(), {"-a", password_, "--no-auth-warning"});
  // The first node's port in the name keeps clusters started side by side from sharing a log.
  const std::string log = "/tmp/vardek-cluster-create-" + std::to_string(nodes_[0]->port());
  if (runToEnd(create, log) != 0) failSetup("redis-cli --cluster create: " + fileTail(log));
  std::remove(log.c_str());
  awaitOk();
}

std::string RedisClusterServers::address(const std::string& credentials, int seeds) const {
  std::string a = "redis-cluster://";
  if (!credentials.empty()) a += credentials + "@";
  // seeds must not exceed size(), as the loop indexes nodes_ without a check. Zero or less means
  // every node.
  const int n = seeds > 0 ? seeds : size();
  for (int i = 0; i < n; ++i) a += (i > 0 ? "," : "") + nodes_[i]->address();
  return a;
}

std::string RedisClusterServers::tlsAddress(const std::string& credentials,
                                            const std::string& query) const {
  std::string a = "rediss-cluster://";
  if (!credentials.empty()) a += credentials + "@";
  for (size_t i = 0; i < 2 && i < tlsPorts_.size(); ++i) {
    a += (i > 0 ? ",localhost:" : "localhost:") + std::to_string(tlsPorts_[i]);
  }
  return a + "?" + query;
}

// Compares text, so a node must be named exactly as its address() gives it; "localhost:<port>"
// finds nothing and gives -1.
int RedisClusterServers::indexOf(const std::string& hostPort) const {
  for (int i = 0; i < size(); ++i) {
    if (nodes_[i]->address() == hostPort) return i;
  }
  return -1;
}

// This and replicas() give the first node's view, so that node must be up, and just after a
// failover the view may lag behind.
std::vector<std::string> RedisClusterServers::masters() {
  RedisClient c(nodes_[0]->address(), password_);
  return nodesWith(c.cmd({"CLUSTER", "NODES"}), "master");
}

std::vector<std::string> RedisClusterServers::replicas() {
  RedisClient c(nodes_[0]->address(), password_);
  return nodesWith(c.cmd({"CLUSTER", "NODES"}), "slave");
}

std::string RedisClusterServers::replicaOf(const std::string& master) {
  RedisClient c(master, password_);
  const std::string id = c.cmd({"CLUSTER", "MYID"});
  std::istringstream in(c.cmd({"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string nodeId, addr, flags, of;
    fields >> nodeId >> addr >> flags >> of;
    // The fourth field is the id of the node's master, or "-" for a master itself. Unlike
    // replicas(), this also returns a replica flagged as failing.
    if (of == id && flags.find("slave") != std::string::npos) return addr.substr(0, addr.find('@'));
  }
  return "";
}

// Must be given a replica: a master's INFO has neither field, so the wait would run its full 30 s
// and fail.
void RedisClusterServers::awaitSynced(const std::string& replica) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  RedisClient c(replica, password_);
  while (std::chrono::steady_clock::now() < until) {
    const std::string info = c.cmd({"INFO", "replication"});
    if (infoField(info, "master_link_status") == "up" &&
        infoField(info, "master_sync_in_progress") == "0") {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  failSetup("replica " + replica + " not in sync within 30 s");
}

void RedisClusterServers::awaitOk() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    bool ok = true;
    std::string slots;
    for (const auto& n : nodes_) {
      RedisClient c(n->address(), password_);
      const std::string info = c.cmd({"CLUSTER", "INFO"});
      ok = ok && infoField(info, "cluster_state") == "ok" &&
           infoField(info, "cluster_slots_ok") == "16384" &&
           infoField(info, "cluster_known_nodes") == std::to_string(size());
      std::vector<std::string> m = mastersWithSlots(c.cmd({"CLUSTER", "NODES"}));
      // Nodes list each other in differing orders, so the lists are sorted before they are
      // compared.
      std::sort(m.begin(), m.end());
      std::string here;
      for (const std::string& s : m) here += s + " ";
      // Each node is compared with the one before it, which makes all of them equal when every
      // comparison holds; the first has nothing to compare with.
      ok = ok && m.size() == kMasters && (slots.empty() || slots == here);
      slots = here;
      last = info;
    }
    if (ok) return;
    std::this_thread::sleep_for(100ms);
  }
  failSetup("redis cluster not ok within 30 s: " + last);
}

// ---- ClusterClient ----------------------------------------------------------

ClusterClient::ClusterClient(RedisClusterServers& servers, const std::string& password,
                             const std::string& user)
    : servers_(servers), password_(password), user_(user) {}

ClusterClient::~ClusterClient() {
  // An entry can be null after a failed connect, which redisFree accepts.
  for (auto& [hostPort, c] : conns_) redisFree(c);
}

redisContext* ClusterClient::connTo(const std::string& hostPort) {
  // A reference into the map, so the assignments below replace the stored entry itself.
  redisContext*& c = conns_[hostPort];
  // hiredis cannot reuse a context once err is set; such a one is freed and dialled anew, so a
  // restarted node is reached again.
  if (c != nullptr && c->err == 0) return c;
  if (c != nullptr) redisFree(c);
  const auto colon = hostPort.rfind(':');
  c = redisConnect(hostPort.substr(0, colon).c_str(), std::stoi(hostPort.substr(colon + 1)));
  if (c == nullptr || c->err != 0) {
    ADD_FAILURE() << "redis " << hostPort << ": " << (c != nullptr ? c->errstr : "no memory");
    return c;
  }
  if (!password_.empty()) {
    // Sent for each new connection, as a login does not outlive its socket. A user name goes
    // before the password.
    std::vector<std::string> auth = {"AUTH"};
    if (!user_.empty()) auth.push_back(user_);
    auth.push_back(password_);
    RedisArgs a(auth);
    freeReplyObject(redisCommandArgv(c, a.argc(), a.argv(), a.lens()));
  }
  return c;
}

faults::Reply ClusterClient::at(const std::string& hostPort, const std::vector<std::string>& args) {
  redisContext* c = connTo(hostPort);
  RedisArgs a(args);
  void* raw =
      c != nullptr && c->err == 0 ? redisCommandArgv(c, a.argc(), a.argv(), a.lens()) : nullptr;
  // A broken connection gives a null reply, turned here into an error reply of its own. run()
  // recognises it by the prefix "connection lost: ", so the two must change together.
  if (raw == nullptr) {
    faults::Reply lost;
    lost.type = REDIS_REPLY_ERROR;
    lost.text = "connection lost: " + hostPort;
    return lost;
  }
  faults::Reply rep = toReply(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return rep;
}

// Takes the second word as the key. For a command whose key stands elsewhere, redirects still
// work, but the node is remembered under that other word.
faults::Reply ClusterClient::run(const std::vector<std::string>& args) {
  const std::string key = args.size() > 1 ? args[1] : "";
  auto known = keyNode_.find(key);
  if (first_.empty()) first_ = servers_.masters().front();
  std::string node = known != keyNode_.end() ? known->second : first_;
  bool asking = false;
  faults::Reply rep;
  // Redirects and waits share these 50 tries; when they run out, the last error reply is returned.
  for (int tries = 0; tries < 50; ++tries) {
    // ASKING covers just the next command on the same connection, so it is sent again before each
    // redirected try.
    if (asking) at(node, {"ASKING"});
    rep = at(node, args);
    asking = false;
    const bool moved = rep.text.starts_with("MOVED ");
    if (rep.type != REDIS_REPLY_ERROR) break;
    // A multi-key command gets TRYAGAIN while its keys are split between two nodes. The node is
    // kept but asking is cleared, so a retry at an importing node is sent back by MOVED to the
    // source, which answers afresh.
    if (rep.text.starts_with("TRYAGAIN") || rep.text.starts_with("CLUSTERDOWN")) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (rep.text.starts_with("connection lost: ")) {
      // A node that went away: start again from a master there is now.
      keyNode_.erase(key);
      first_ = node = servers_.masters().front();
      continue;
    }
    if (!moved && !rep.text.starts_with("ASK ")) break;
    ++redirects_;
    node = rep.text.substr(rep.text.rfind(' ') + 1);
    asking = !moved;
  }
  if (!asking && rep.type != REDIS_REPLY_ERROR && !key.empty()) keyNode_[key] = node;
  return rep;
}

// Errors come back as plain text like any value, and an array comes back empty; callers that need
// to tell them apart use run().
std::string ClusterClient::cmd(const std::vector<std::string>& args) {
  const faults::Reply r = run(args);
  if (r.type == REDIS_REPLY_INTEGER) return std::to_string(r.integer);
  if (r.type == REDIS_REPLY_NIL) return "(nil)";
  return r.text;
}

std::vector<faults::Reply> ClusterClient::many(const std::vector<std::vector<std::string>>& cmds) {
  std::vector<faults::Reply> out;
  out.reserve(cmds.size());
  for (const auto& c : cmds) out.push_back(run(c));
  return out;
}

void ClusterClient::flushAll() {
  // Replicas refuse writes and are emptied through replication.
  for (const std::string& m : servers_.masters()) at(m, {"FLUSHALL"});
  keyNode_.clear();
  first_.clear();
}

std::string ClusterClient::masterOf(const std::string& key) {
  // EXISTS changes nothing and answers for an absent key too; the node is then read from what
  // run() remembered.
  const faults::Reply r = run({"EXISTS", key});
  EXPECT_NE(r.type, REDIS_REPLY_ERROR) << r.text;
  return keyNode_[key];
}

int ClusterClient::slotOf(const std::string& key) {
  return static_cast<int>(at(servers_.masters().front(), {"CLUSTER", "KEYSLOT", key}).integer);
}

std::string ClusterClient::sourceOf(int slot) {
  std::istringstream in(at(servers_.masters().front(), {"CLUSTER", "NODES"}).text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 9 || f[2].find("master") == std::string::npos) continue;
    for (size_t i = 8; i < f.size(); ++i) {
      // Entries in brackets mark a slot being moved, not a range, and stoi would throw on them.
      if (f[i].starts_with("[")) continue;
      const auto dash = f[i].find('-');
      // "5461-10922" gives 5461 and 10922; a lone "866" has no dash and serves as both ends.
      const int first = std::stoi(f[i].substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(f[i].substr(dash + 1));
      if (slot >= first && slot <= last) return f[1].substr(0, f[1].find('@'));
    }
  }
  ADD_FAILURE() << "no master serves slot " << slot;
  return "";
}

std::string ClusterClient::idOf(const std::string& hostPort) {
  return at(hostPort, {"CLUSTER", "MYID"}).text;
}

void ClusterClient::migrate(const std::string& from, const std::string& to,
                            const std::string& key) {
  const auto colon = to.rfind(':');
  // After the key come the target database, 0, and a timeout of 5000 ms. The source node itself
  // connects to the target, so it must be handed the credentials.
  std::vector<std::string> m = {"MIGRATE", to.substr(0, colon), to.substr(colon + 1), key, "0",
                                "5000"};
  if (!password_.empty()) {
    m.push_back(user_.empty() ? "AUTH" : "AUTH2");
    if (!user_.empty()) m.push_back(user_);
    m.push_back(password_);
  }
  const faults::Reply r = at(from, m);
  // NOKEY: a run deleted the key since the slot's keys were listed (its
  // last entry or name taken), and there is nothing left to move.
  EXPECT_TRUE(r.text == "OK" || r.text == "NOKEY") << key << ": " << r.text;
}

void ClusterClient::startMove(int slot, const std::string& to, const std::vector<std::string>& keys,
                              bool all) {
  const std::string from = sourceOf(slot);
  ASSERT_NE(from, to);
  // Kept for endMove, which must know the source.
  moving_[slot] = from;
  const std::string s = std::to_string(slot);
  // The target has to be importing first: once the source is migrating it answers ASK for keys it
  // lacks, and a target not yet importing would send the client back.
  EXPECT_EQ(at(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", idOf(from)}).text, "OK");
  EXPECT_EQ(at(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", idOf(to)}).text, "OK");
  std::vector<std::string> move = keys;
  // With all, the given keys are replaced by the slot's own list, up to 100000 of them.
  if (all) move = at(from, {"CLUSTER", "GETKEYSINSLOT", s, "100000"}).items;
  for (const std::string& k : move) migrate(from, to, k);
}

// Needs an earlier startMove for the slot, which left the source in moving_.
void ClusterClient::endMove(int slot, const std::string& to) {
  const std::string from = moving_[slot];
  const std::string s = std::to_string(slot);
  // Listed afresh, so keys written to the source since startMove are moved as well.
  for (const std::string& k : at(from, {"CLUSTER", "GETKEYSINSLOT", s, "100000"}).items) {
    migrate(from, to, k);
  }
  const std::string id = idOf(to);
  // The new owner first, then the old one, then the rest: the order
  // redis-cli --cluster reshard uses.
  EXPECT_EQ(at(to, {"CLUSTER", "SETSLOT", s, "NODE", id}).text, "OK");
  // The source refuses to give up a slot while it still holds keys in it, so the migration above
  // must be finished by now.
  EXPECT_EQ(at(from, {"CLUSTER", "SETSLOT", s, "NODE", id}).text, "OK");
  for (const std::string& m : servers_.masters()) {
    if (m != to && m != from) at(m, {"CLUSTER", "SETSLOT", s, "NODE", id});
  }
  moving_.erase(slot);
  keyNode_.clear();
  first_.clear();
}

// From "cmdstat_get:calls=12,usec=40" it reads 12, as stoll stops at the comma. Redis leaves out
// commands not yet called, hence the 0. The name must be in lower case, as Redis prints it.
int64_t ClusterClient::calls(const std::string& hostPort, const std::string& command) {
  const std::string info = at(hostPort, {"INFO", "commandstats"}).text;
  const std::string field = "cmdstat_" + command + ":calls=";
  const auto pos = info.find(field);
  return pos == std::string::npos ? 0 : std::stoll(info.substr(pos + field.size()));
}

// The counters run from the server's start or last CONFIG RESETSTAT, so a test compares two
// readings; a code not yet met has no line and counts as 0.
int64_t ClusterClient::errorCount(const std::string& hostPort, const std::string& code) {
  const std::string info = at(hostPort, {"INFO", "errorstats"}).text;
  const std::string field = "errorstat_" + code + ":count=";
  const auto pos = info.find(field);
  return pos == std::string::npos ? 0 : std::stoll(info.substr(pos + field.size()));
}

}  // namespace vardek::test
