// The pool of one node's connections: borrow, the idle timeout and the idle
// limit, the test of a reused connection, the silence that fails them all,
// and the shutdown of every socket when a stop is not honoured in time.
// The design is at the top of redis_node.h.
//
// A reused connection is tested without a round trip first: hiredis holds
// no unread bytes, and the socket shows neither data nor a hang-up. A server
// that closed the connection (CLIENT KILL, its idle limit, a restart) has
// sent its FIN by then, and the kernel shows it at once. Only a connection
// idle for kPingAfterMs or longer is PINGed as well: a peer that forgot the
// connection without a word (a host that rebooted, a firewall or NAT that
// dropped its state) shows nothing until something is sent, and that takes
// seconds to minutes of silence, never the few milliseconds between one
// worker's release and the next borrow of the same connection.
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <utility>

#include "stores/redis_dial.h"
#include "stores/redis_node.h"
#include "stores/redis_sentinel.h"

namespace vardek {

RedisNodePool::RedisNodePool(const RedisAddress& a, const Error& parsed, const RedisPoolSettings& s)
    : settings(s), address(a), addressError(parsed) {}

void RedisNodePool::markSilent(const Error& e) {
  MutexLock lock(mu);
  if (silent.load()) return;
  silence = e;
  silent.store(true);
}

Error RedisNodePool::failoverLocked(const std::string& now) {
  const Error e(fmt::format("failover: master {} replaced by {}", master, now), kRedisConn);
  if (!silent.load()) {
    silence = e;
    silent.store(true);
  }
  return e;
}

Error RedisNodePool::noteMaster(const SentinelMaster& m) {
  MutexLock lock(mu);
  if (master.empty()) {
    // A first dial that met a replica fails by its role alone.
    if (!m.replicaOf.empty()) return Error();
    master = m.hostPort;
  }
  if (m.hostPort != master) return failoverLocked(m.hostPort);
  if (!m.replicaOf.empty()) return failoverLocked(m.replicaOf);
  if (m.replicas > replicas.load()) replicas.store(m.replicas);
  return Error();
}

Error RedisNodePool::masterMoved() {
  std::string first;
  {
    MutexLock lock(mu);
    first = master;
  }
  if (first.empty() || address.sentinels.empty()) return Error();
  // The sentinels are asked outside the lock: that takes a connect limit
  // per sentinel at worst.
  const std::string now = sentinelsNameAnother(address, settings, first);
  if (now.empty()) return Error();
  MutexLock lock(mu);
  return failoverLocked(now);
}

bool RedisNodePool::adopt(std::unique_ptr<RedisLink>& link) {
  MutexLock lock(mu);
  if (silent.load()) {
    link.reset();
    uncountLocked();
    return false;
  }
  sockets.insert(link->fd());
  return true;
}

void RedisNodePool::closeConn(std::unique_ptr<RedisLink> link, bool counted) {
  MutexLock lock(mu);
  if (link != nullptr) {
    sockets.erase(link->fd());
    link.reset();
  }
  if (counted) uncountLocked();
}

void RedisNodePool::shutDown(const Error& why) {
  MutexLock lock(mu);
  if (!silent.load()) {
    silence = why;
    silent.store(true);
  }
  for (const int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  released.notifyAll();
}

void RedisNodePool::uncountLocked() {
  --open;
  released.notifyOne();
}

void RedisNodePool::uncount() {
  MutexLock lock(mu);
  uncountLocked();
}

void RedisNodePool::closeLocked(std::unique_ptr<RedisLink> link) {
  sockets.erase(link->fd());
  link.reset();
  uncountLocked();
}

void RedisNodePool::pruneLocked(Clock::time_point now) {
  const auto timeout = std::chrono::milliseconds(RedisPoolSettings::kIdleTimeoutMs);
  while (!idle.empty() && now - idle.back().releasedAt >= timeout) {
    closeLocked(std::move(idle.back().link));
    idle.pop_back();
  }
}

RedisNodePool::Grant RedisNodePool::grantLocked(MutexLock& lock) {
  for (;;) {
    pruneLocked(Clock::now());
    if (silent.load()) return Grant{Grant::Kind::Silent, nullptr, {}};
    if (!idle.empty()) {
      Grant g{Grant::Kind::Idle, std::move(idle.front().link), idle.front().releasedAt};
      idle.pop_front();
      return g;
    }
    if (closed) return Grant{Grant::Kind::Closed, nullptr, {}};
    if (open < RedisPoolSettings::kMaxOpen) {
      ++open;
      return Grant{Grant::Kind::Dial, nullptr, {}};
    }
    released.wait(lock);
  }
}

RedisNodePool::Grant RedisNodePool::grant() {
  MutexLock lock(mu);
  return grantLocked(lock);
}

void RedisNodePool::giveBack(std::unique_ptr<RedisLink> link) {
  MutexLock lock(mu);
  if (closed) {
    closeLocked(std::move(link));
    return;
  }
  idle.push_front(IdleConn{std::move(link), Clock::now()});
  if (idle.size() > static_cast<size_t>(RedisPoolSettings::kMaxIdle)) {
    closeLocked(std::move(idle.back().link));
    idle.pop_back();
  }
  released.notifyOne();
}

int64_t RedisNodePool::openCount() {
  MutexLock lock(mu);
  return open;
}

void RedisNodePool::close() {
  MutexLock lock(mu);
  closed = true;
  for (IdleConn& c : idle) closeLocked(std::move(c.link));
  idle.clear();
  released.notifyAll();
}

// The dial of a sentinel address, its master held against the pool's first
// one. A dial that reached no server, or one that failed otherwise than by
// the server's role, says nothing of a failover.
Error RedisNodePool::dialSentinel(std::unique_ptr<RedisLink>* link) {
  SentinelMaster m;
  Error e = dialSentinelMaster(address, settings, link, &m);
  if (!e.ok() && m.replicaOf.empty()) return e;
  if (Error f = noteMaster(m); !f.ok()) {
    link->reset();
    return f;
  }
  return e;
}

void RedisNodePool::dialInto(RedisNodeConn& c) {
  std::unique_ptr<RedisLink> link;
  Error e = addressError;
  if (e.ok() && !address.sentinels.empty()) {
    e = dialSentinel(&link);
  } else if (e.ok()) {
    e = dialRedis(address, settings, &link);
  }
  if (!e.ok()) {
    uncount();
    if (isSilence(e)) markSilent(e);
    c.failure_ = e;
    return;
  }
  if (!adopt(link)) {
    c.failure_ = silenceError();
    return;
  }
  c.link_ = std::move(link);
  c.counted_ = true;
}

namespace {

// Nothing has come in on an idle connection since its last reply was read:
// neither bytes left in hiredis's reader nor on the socket, nor a hang-up.
// Anything there is a server that closed it or a stream out of step.
bool quiet(RedisLink& link) {
  const redisReader* r = link.ctx()->reader;
  if (r->len > r->pos || r->ridx >= 0) return false;
  return link.io().quiet(link.ctx());
}

}  // namespace

// One that has sat idle for kPingAfterMs or longer must also answer a PING.
// A connection failure has closed and uncounted it already; an error reply
// leaves it open and counted. Either way it goes.
std::unique_ptr<RedisNodeConn> RedisNodePool::reused(Grant& grant) {
  auto c = std::make_unique<RedisNodeConn>(shared_from_this());
  c->link_ = std::move(grant.link);
  c->counted_ = true;
  const auto pingAfter = std::chrono::milliseconds(RedisPoolSettings::kPingAfterMs);
  const bool rested = Clock::now() - grant.releasedAt >= pingAfter;
  if (quiet(*c->link_) && (!rested || c->command({"PING"}).err.ok())) return c;
  c->close();
  return nullptr;
}

std::unique_ptr<RedisNodeConn> RedisNodePool::granted(Grant grant) {
  if (grant.kind == Grant::Kind::Idle) return reused(grant);
  auto c = std::make_unique<RedisNodeConn>(shared_from_this());
  switch (grant.kind) {
    case Grant::Kind::Closed:
      c->failure_ = Error("redis: connection pool closed", kRedisClosed);
      break;
    case Grant::Kind::Silent:
      c->failure_ = silenceError();
      break;
    case Grant::Kind::Dial:
      dialInto(*c);
      break;
    case Grant::Kind::Idle:
      break;
  }
  return c;
}

std::unique_ptr<RedisConn> RedisNodePool::borrow() {
  for (;;) {
    std::unique_ptr<RedisNodeConn> c = granted(grant());
    if (c != nullptr) return c;
  }
}

}  // namespace vardek
