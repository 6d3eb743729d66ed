// The Redis pool: borrow, release, the idle timeout and the idle limit, the
// test of a reused connection, the silence that fails them all, and the
// shutdown of every socket when a stop is not honoured in time.
// The design of the shared state is at the top of redis_pool_state.h.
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
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "stores/redis.h"
#include "stores/redis_cluster.h"
#include "stores/redis_conn.h"
#include "stores/redis_pool_state.h"
#include "stores/redis_sentinel.h"

namespace vardek {

// ---- the pool's shared state -----------------------------------------------

RedisPoolState::RedisPoolState(const std::string& a, const RedisPoolSettings& s) : settings(s) {
  addressError = parseRedisAddress(a, &address);
}

void RedisPoolState::markSilent(const Error& e) {
  MutexLock lock(mu);
  if (silent.load()) return;
  silence = e;
  silent.store(true);
}

Error RedisPoolState::failoverLocked(const std::string& now) {
  const Error e(fmt::format("failover: master {} replaced by {}", master, now), kRedisConn);
  if (!silent.load()) {
    silence = e;
    silent.store(true);
  }
  return e;
}

Error RedisPoolState::noteMaster(const SentinelMaster& m) {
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

Error RedisPoolState::masterMoved() {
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

bool RedisPoolState::adopt(std::unique_ptr<RedisLink>& link) {
  MutexLock lock(mu);
  if (silent.load()) {
    link.reset();
    uncountLocked();
    return false;
  }
  sockets.insert(link->fd());
  return true;
}

void RedisPoolState::closeConn(std::unique_ptr<RedisLink> link, bool counted) {
  MutexLock lock(mu);
  if (link != nullptr) {
    sockets.erase(link->fd());
    link.reset();
  }
  if (counted) uncountLocked();
}

void RedisPoolState::shutDown(const Error& why) {
  MutexLock lock(mu);
  if (!silent.load()) {
    silence = why;
    silent.store(true);
  }
  for (const int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  released.notifyAll();
}

void RedisPoolState::uncountLocked() {
  --open;
  released.notifyOne();
}

void RedisPoolState::uncount() {
  MutexLock lock(mu);
  uncountLocked();
}

void RedisPoolState::closeLocked(std::unique_ptr<RedisLink> link) {
  sockets.erase(link->fd());
  link.reset();
  uncountLocked();
}

void RedisPoolState::pruneLocked(Clock::time_point now) {
  const auto timeout = std::chrono::milliseconds(RedisPoolSettings::kIdleTimeoutMs);
  while (!idle.empty() && now - idle.back().releasedAt >= timeout) {
    closeLocked(std::move(idle.back().link));
    idle.pop_back();
  }
}

RedisPoolState::Grant RedisPoolState::grantLocked(MutexLock& lock) {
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

RedisPoolState::Grant RedisPoolState::grant() {
  MutexLock lock(mu);
  return grantLocked(lock);
}

void RedisPoolState::giveBack(std::unique_ptr<RedisLink> link) {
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

int64_t RedisPoolState::openCount() {
  MutexLock lock(mu);
  return open;
}

void RedisPoolState::closeAll() {
  MutexLock lock(mu);
  closed = true;
  for (IdleConn& c : idle) closeLocked(std::move(c.link));
  idle.clear();
  released.notifyAll();
}

namespace {

// The dial of a sentinel address, its master held against the pool's first
// one. A dial that reached no server, or one that failed otherwise than by
// the server's role, says nothing of a failover.
Error dialSentinel(RedisPoolState& p, std::unique_ptr<RedisLink>* link, bool* silent) {
  SentinelMaster m;
  Error e = dialSentinelMaster(p.address, p.settings, link, silent, &m);
  if (!e.ok() && m.replicaOf.empty()) return e;
  if (Error f = p.noteMaster(m); !f.ok()) {
    link->reset();
    return f;
  }
  return e;
}

// A dial slot made good: the connection dialled and set up, or, failed, no
// longer counted.
void dialInto(RedisConnState& c) {
  RedisPoolState& p = *c.pool;
  std::unique_ptr<RedisLink> link;
  Error e = p.addressError;
  bool silent = false;
  if (e.ok() && !p.address.sentinels.empty()) {
    e = dialSentinel(p, &link, &silent);
  } else if (e.ok()) {
    e = dialRedis(p.address, p.settings, &link, &silent);
  }
  if (!e.ok()) {
    p.uncount();
    if (silent) p.markSilent(e);
    c.failure = e;
    return;
  }
  if (!p.adopt(link)) {
    c.failure = p.silenceError();
    return;
  }
  c.link = std::move(link);
  c.counted = true;
}

// Nothing has come in on an idle connection since its last reply was read:
// neither bytes left in hiredis's reader nor on the socket, nor a hang-up.
// Anything there is a server that closed it or a stream out of step.
bool quiet(RedisLink& link) {
  const redisReader* r = link.ctx()->reader;
  if (r->len > r->pos || r->ridx >= 0) return false;
  return link.io().quiet(link.ctx());
}

// An idle connection fit to hand out again; null when it is not. One that
// has sat idle for kPingAfterMs or longer must also answer a PING. A
// connection failure has closed and uncounted it already; an error reply
// leaves it open and counted. Either way it goes.
std::unique_ptr<RedisConnState> reused(std::unique_ptr<RedisConnState> c,
                                       RedisPoolState::Grant& grant) {
  c->link = std::move(grant.link);
  c->counted = true;
  const auto pingAfter = std::chrono::milliseconds(RedisPoolSettings::kPingAfterMs);
  const bool rested = RedisPoolState::Clock::now() - grant.releasedAt >= pingAfter;
  if (quiet(*c->link) && (!rested || c->command({"PING"}).err.ok())) return c;
  c->close();
  return nullptr;
}

// The connection a grant gives; null when the borrow must start over.
std::unique_ptr<RedisConnState> granted(const std::shared_ptr<RedisPoolState>& pool,
                                        RedisPoolState::Grant grant) {
  auto c = std::make_unique<RedisConnState>();
  c->pool = pool;
  switch (grant.kind) {
    case RedisPoolState::Grant::Kind::Closed:
      c->failure = Error("redis: connection pool closed", kRedisClosed);
      break;
    case RedisPoolState::Grant::Kind::Silent:
      c->failure = pool->silenceError();
      break;
    case RedisPoolState::Grant::Kind::Dial:
      dialInto(*c);
      break;
    case RedisPoolState::Grant::Kind::Idle:
      return reused(std::move(c), grant);
  }
  return c;
}

}  // namespace

// ---- RedisConn::release ----------------------------------------------------

void RedisConn::release() {
  if (cluster_) {
    cluster_->release();
    return;
  }
  RedisConnState& c = *state_;
  if (c.released) return;
  c.released = true;
  if (!c.counted) return;
  // Whatever is still queued or unanswered is sent and its replies dropped,
  // so the next borrower starts on a clean connection. A failure on the way,
  // or a deadline passed on another connection, closes the connection and
  // uncounts it.
  // A failed discard has closed the connection already, which the check
  // below sees; the error itself has no one to go to.
  if (c.usable().ok() && c.flush().ok()) (void)c.discard();
  if (c.link == nullptr) return;
  c.pool->giveBack(std::move(c.link));
}

// ---- RedisPool -------------------------------------------------------------

RedisPool::RedisPool(std::string address, RedisPoolSettings settings)
    : state_(std::make_shared<RedisPoolState>(address, settings)) {
  if (state_->addressError.ok() && state_->address.cluster) {
    cluster_ = std::make_shared<RedisCluster>(state_->address, settings);
  }
}

RedisPool::~RedisPool() {
  close();
}

std::unique_ptr<RedisConn> RedisPool::borrow() {
  if (cluster_) {
    auto c = std::make_unique<RedisClusterConn>(cluster_, cluster_->ready());
    return std::unique_ptr<RedisConn>(new RedisConn(std::move(c)));
  }
  for (;;) {
    std::unique_ptr<RedisConnState> c = granted(state_, state_->grant());
    if (c != nullptr) return std::unique_ptr<RedisConn>(new RedisConn(std::move(c)));
  }
}

std::vector<RedisClusterMaster> RedisPool::clusterMasters() const {
  if (!cluster_) return {};
  return cluster_->masters();
}

std::unique_ptr<RedisConn> RedisPool::borrowNode(const std::string& hostPort) {
  if (!cluster_) return borrow();
  return cluster_->pool(cluster_->nodeAt(hostPort)).borrow();
}

int64_t RedisPool::openCount() const {
  if (cluster_) return cluster_->openCount();
  return state_->openCount();
}

const RedisPoolSettings& RedisPool::settings() const {
  return state_->settings;
}

void RedisPool::close() {
  if (cluster_) cluster_->close();
  state_->closeAll();
}

void RedisPool::shutDown(const std::string& why) {
  if (cluster_) cluster_->shutDown(why);
  state_->shutDown(Error(why, kRedisConn));
}

}  // namespace vardek
