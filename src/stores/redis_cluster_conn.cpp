// The connection a cluster pool lends (RedisClusterConn in redis_cluster.h):
// each command to the node of its key's slot, in runs, the replies in the
// order queued.
//
// The key of a command is its first argument (GET, SPOP, LRANGE, SADD...),
// or, for EVAL and EVALSHA, its first key; a script without keys and the
// commands that name no key (PING, SCRIPT, ACL...) go to llindex's node,
// the one every run needs.
//
// A reply that says the slot is elsewhere sends the command again:
//   MOVED <slot> <host:port>  the slot has moved for good: the map is
//                             updated (and asked for anew) and the command
//                             goes to the node named;
//   ASK <slot> <host:port>    the slot is moving and this key has gone:
//                             ASKING, then the command, to the node named,
//                             this once; the map stays;
//   TRYAGAIN, CLUSTERDOWN     a multi-key command during a move, or a
//                             cluster without a master for the slot (a
//                             failover under way): the command goes again
//                             after a pause.
// Each at most a bounded number of times (redis_cluster.h), and a retry
// only while the flush's I/O deadline leaves room for its pause; then the
// error reply stands as the command's answer, which fails the run as any
// error reply about the server does. A command sent again goes before any
// later run, so the order of effects holds through a redirect too.
#include <thread>
#include <utility>

#include "stores/redis_cluster.h"
#include "stores/redis_slot.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string lower(std::string word) {
  for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return word;
}

bool keyless(const std::string& name) {
  static const char* const kKeyless[] = {
      "ping",  "script",   "acl",      "cluster",   "info",      "role",   "asking",
      "time",  "flushall", "flushdb",  "dbsize",    "client",    "config", "hello",
      "auth",  "select",   "readonly", "readwrite", "command",   "echo",   "quit",
      "multi", "exec",     "discard",  "wait",      "randomkey", "keys",   "scan"};
  for (const char* k : kKeyless) {
    if (name == k) return true;
  }
  return false;
}

// What a redirecting error reply asks for.
struct Redirect {
  enum class Kind { None, Moved, Ask, Retry } kind = Kind::None;
  int slot = -1;
  std::string hostPort;
};

Redirect redirectOf(const Error& e) {
  Redirect r;
  if (e.ok() || e.code() != kRedisServer) return r;
  const std::string& m = e.message();
  if (m.starts_with("TRYAGAIN") || m.starts_with("CLUSTERDOWN")) {
    r.kind = Redirect::Kind::Retry;
    return r;
  }
  const bool moved = m.starts_with("MOVED ");
  if (!moved && !m.starts_with("ASK ")) return r;
  const size_t slotAt = m.find(' ') + 1;
  const size_t hostAt = m.find(' ', slotAt);
  if (hostAt == std::string::npos) return r;
  const std::string slot = m.substr(slotAt, hostAt - slotAt);
  if (slot.empty() || slot.size() > 5 ||
      slot.find_first_not_of("0123456789") != std::string::npos) {
    return r;
  }
  r.slot = std::stoi(slot);
  r.hostPort = m.substr(hostAt + 1);
  if (r.slot >= kRedisSlots || r.hostPort.empty()) return r;
  r.kind = moved ? Redirect::Kind::Moved : Redirect::Kind::Ask;
  return r;
}

}  // namespace

int commandSlot(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  const std::string name = lower(args[0]);
  if (name == "eval" || name == "evalsha") {
    if (args.size() < 4 || args[2].empty() || args[2] == "0") return -1;
    return keySlot(args[3]);
  }
  if (args.size() < 2 || keyless(name)) return -1;
  return keySlot(args[1]);
}

RedisClusterConn::RedisClusterConn(std::shared_ptr<RedisCluster> cluster, Error failure)
    : cluster_(std::move(cluster)), failure_(std::move(failure)) {}

RedisClusterConn::~RedisClusterConn() {
  release();
}

RedisConn* RedisClusterConn::connTo(int node) {
  std::unique_ptr<RedisConn>& c = conns_[node];
  if (c == nullptr) c = cluster_->pool(node).borrow();
  return c.get();
}

int RedisClusterConn::routeOf(const Item& item) {
  if (item.askNode >= 0) return item.askNode;
  static const int kIndexSlot = keySlot("llindex");
  return cluster_->nodeOf(item.slot >= 0 ? item.slot : kIndexSlot);
}

void RedisClusterConn::failFrom(size_t from, const Error& e) {
  if (failure_.ok()) failure_ = e;
  for (size_t i = from; i < batch_.size(); ++i) {
    Item& item = batch_[i];
    if (item.done) continue;
    item.done = true;
    item.result = RedisResult{};
    item.result.err = e;
    item.result.sent = item.written;
  }
  sent_ = runStart_ = batch_.size();
}

Error RedisClusterConn::unserved(const Item& item) {
  const int slot = item.slot >= 0 ? item.slot : keySlot("llindex");
  return Error("redis cluster: no node serves slot " + std::to_string(slot), kRedisConn);
}

// Queues items on conn (each behind ASKING when an ASK sent it there) and
// flushes them; the error of the first step that failed. A node that could
// not be dialled gets nothing: its items stay unwritten, so that a failed
// dial is not taken for a lost reply.
Error RedisClusterConn::write(int node, const std::vector<Item*>& items) {
  RedisConn* c = connTo(node);
  for (Item* item : items) {
    item->node = node;
    item->askingSent = item->askNode >= 0;
    if (item->askingSent) {
      if (Error e = c->queue({"ASKING"}); !e.ok()) return e;
    }
    if (Error e = c->queue(item->args); !e.ok()) return e;
    item->written = true;
  }
  return c->flush();
}

bool RedisClusterConn::sendRun() {
  if (sent_ >= batch_.size()) return false;
  runStart_ = sent_;
  const int node = routeOf(batch_[sent_]);
  if (node < 0) {
    failFrom(sent_, unserved(batch_[sent_]));
    return true;
  }
  std::vector<Item*> run;
  while (sent_ < batch_.size() && routeOf(batch_[sent_]) == node) run.push_back(&batch_[sent_++]);
  if (Error e = write(node, run); !e.ok()) failFrom(runStart_, e);
  return true;
}

void RedisClusterConn::completeRun() {
  std::deque<Item*> again;
  for (size_t i = runStart_; i < sent_; ++i) {
    if (!readItem(batch_[i])) again.push_back(&batch_[i]);
  }
  resend(std::move(again));
  runStart_ = sent_;
  if (!failure_.ok()) failFrom(sent_, failure_);
}

bool RedisClusterConn::readItem(Item& item) {
  RedisConn* c = connTo(item.node);
  if (item.askingSent) {
    if (RedisResult asked = c->nextReply(); !asked.err.ok()) {
      item.result = std::move(asked);
      return finish(item);
    }
  }
  item.result = c->nextReply();
  if (!followRedirect(item)) return finish(item);
  // The redirect's answer says this node did not carry the command out.
  item.written = false;
  return false;
}

bool RedisClusterConn::finish(Item& item) {
  item.done = true;
  // Its node's connection may have failed at an earlier reply of the run,
  // and answers this one without reading: it was written all the same.
  item.result.sent = item.written;
  if (isConnectionError(item.result.err) && failure_.ok()) failure_ = item.result.err;
  return true;
}

bool RedisClusterConn::followRedirect(Item& item) {
  const Redirect r = redirectOf(item.result.err);
  switch (r.kind) {
    case Redirect::Kind::None:
      return false;
    case Redirect::Kind::Moved:
      if (++item.redirects > kClusterRedirects) return false;
      cluster_->moved(r.slot, r.hostPort);
      item.askNode = -1;
      return true;
    case Redirect::Kind::Ask:
      if (++item.redirects > kClusterRedirects) return false;
      item.askNode = cluster_->nodeAt(r.hostPort);
      return true;
    case Redirect::Kind::Retry:
      break;
  }
  const auto pause = std::chrono::milliseconds(kClusterRetryPauseMs);
  if (++item.retries > kClusterRetries || SteadyClock::now() + pause > due_) return false;
  item.askNode = -1;
  item.pause = true;
  return true;
}

void RedisClusterConn::resend(std::deque<Item*> again) {
  while (!again.empty() && failure_.ok()) {
    bool pause = false;
    for (Item* item : again) pause = std::exchange(item->pause, false) || pause;
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(kClusterRetryPauseMs));
    const int node = routeOf(*again.front());
    if (node < 0) {
      again.front()->result = RedisResult{};
      again.front()->result.err = unserved(*again.front());
      failure_ = again.front()->result.err;
      break;
    }
    std::vector<Item*> run;
    while (!again.empty() && routeOf(*again.front()) == node) {
      run.push_back(again.front());
      again.pop_front();
    }
    if (Error e = write(node, run); !e.ok()) failure_ = e;
    std::vector<Item*> next;
    for (Item* item : run) {
      if (!readItem(*item)) next.push_back(item);
    }
    again.insert(again.begin(), next.begin(), next.end());
  }
  for (Item* item : again) {
    if (item->result.err.ok()) item->result.err = failure_;
    item->result.sent = item->written;
    item->done = true;
  }
}

Error RedisClusterConn::queue(const std::vector<std::string>& args) {
  if (!failure_.ok()) return failure_;
  if (released_) return Error("redis: connection released", kRedisConn);
  Item item;
  item.args = args;
  item.slot = commandSlot(args);
  queued_.push_back(std::move(item));
  return Error();
}

Error RedisClusterConn::flush() {
  if (!failure_.ok()) return failure_;
  due_ = SteadyClock::now() + std::chrono::milliseconds(cluster_->settings().ioTimeoutMs);
  for (Item& item : queued_) batch_.push_back(std::move(item));
  queued_.clear();
  if (runStart_ == sent_) sendRun();
  return failure_;
}

RedisResult RedisClusterConn::nextReply() {
  if (next_ >= batch_.size()) {
    RedisResult none;
    none.err = failure_.ok() ? Error("redis: no reply pending", kRedisType) : failure_;
    return none;
  }
  while (!batch_[next_].done) {
    if (runStart_ < sent_) {
      completeRun();
    } else if (!sendRun()) {
      // Every command is sent and answered by then; this one was not.
      failFrom(next_, Error("redis cluster: no reply", kRedisConn));
    }
  }
  RedisResult r = std::move(batch_[next_].result);
  if (++next_ == batch_.size()) {
    batch_.clear();
    next_ = sent_ = runStart_ = 0;
  }
  return r;
}

Error RedisClusterConn::discardReplies() {
  while (next_ < batch_.size()) (void)nextReply();
  return failure_;
}

Error RedisClusterConn::confirmed(const std::vector<std::string>& /*wait*/, const RedisResult& r) {
  if (!r.err.ok() && r.err.code() == kRedisServer) {
    return Error("wait: " + r.err.message(), kRedisServer);
  }
  int64_t got = 0;
  return replyInteger(r, &got);
}

void RedisClusterConn::release() {
  if (released_) return;
  released_ = true;
  // Whatever is queued or unanswered goes out and its replies are dropped,
  // as a plain connection does, before each node's connection goes back.
  if (failure_.ok() && !queued_.empty()) (void)flush();
  (void)discardReplies();
  conns_.clear();
}

}  // namespace vardek
