// A borrowed connection of one node's pool: the commands of one borrower on
// one link (redis_node.h).
//
// A deadline that passed on one connection says the server, or the path to
// it, is silent for all of them. The pool keeps that first failure: every
// other connection fails with it at its next operation, and every later
// borrow at once, without a dial. Otherwise the deadlines of connections
// that wait on one another would run one after the other: a producer that
// waited to hand a user on while its remover sat out a deadline would then
// sit out its own on its next pop.
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "stores/redis_dial.h"
#include "stores/redis_node.h"
#include "stores/redis_reply.h"

namespace vardek {
using SteadyClock = std::chrono::steady_clock;

RedisNodeConn::RedisNodeConn(std::shared_ptr<RedisNodePool> pool) : pool_(std::move(pool)) {}

RedisNodeConn::~RedisNodeConn() {
  release();
}

// A closed socket is no longer open: the pool stops counting it at once,
// since a remover never releases its connection. A deadline that passed
// also fails the pool's other connections (see the top of this file).
Error RedisNodeConn::fail() {
  if (redisDeadlinePassed(*link_)) return failDeadline();
  // A socket the pool shut down (a stop not honoured in time) says so,
  // rather than that the server closed it.
  if (Error e = pool_->silenceError(); !e.ok()) return failWith(e.message(), e.code());
  return failWith(redisFailureText(*link_));
}

Error RedisNodeConn::failDeadline() {
  const int ms = pool_->settings.ioTimeoutMs;
  const Error e =
      failWith(replyStarted_ ? redisIncompleteText(ms) : redisTimeoutText(ms), kRedisSilent);
  pool_->markSilent(e);
  return e;
}

Error RedisNodeConn::failWith(std::string text, int code) {
  failure_ = Error(std::move(text), code);
  close();
  return failure_;
}

void RedisNodeConn::close() {
  pool_->closeConn(std::move(link_), std::exchange(counted_, false));
}

Error RedisNodeConn::usable() {
  if (!failure_.ok()) return failure_;
  if (link_ == nullptr) return Error("redis: connection released", kRedisConn);
  if (Error e = pool_->silenceError(); !e.ok()) return failWith(e.message(), e.code());
  return Error();
}

Error RedisNodeConn::queue(const std::vector<std::string>& args) {
  if (Error e = usable(); !e.ok()) return e;
  if (!appendRedisCommand(*link_, args).ok()) return fail();
  ++queued_;
  return Error();
}

// The whole buffer goes out within the limit from the flush's start: after
// each partial write the socket's send timeout is cut to the time left, so
// a peer that takes a byte now and then cannot stretch the flush. The
// replies of what went out are due by the same deadline.
Error RedisNodeConn::flush() {
  if (Error e = usable(); !e.ok()) return e;
  const int limitMs = pool_->settings.ioTimeoutMs;
  replyDue_ = SteadyClock::now() + std::chrono::milliseconds(limitMs);
  replyStarted_ = false;
  bool shortened = false;
  int done = 0;
  while (done == 0) {
    if (link_->io().write(link_->ctx(), &done) != REDIS_OK) return fail();
    if (done != 0) break;
    // A peer that stopped taking bytes is silent, whatever part it took.
    const int left = millisLeft(replyDue_);
    if (left == 0) return failDeadline();
    if (!link_->io().setSendLimit(link_->ctx(), left)) return failWith(std::strerror(errno));
    shortened = true;
  }
  if (shortened && !link_->io().setSendLimit(link_->ctx(), limitMs)) {
    return failWith(std::strerror(errno));
  }
  unread_ += queued_;
  queued_ = 0;
  return Error();
}

Error RedisNodeConn::readReply(redisReply** out) {
  void* r = nullptr;
  switch (awaitRedisReply(*link_, replyDue_, &r, &replyStarted_)) {
    case RedisWait::Due:
      return failDeadline();
    case RedisWait::PollFailed:
      return failWith(std::strerror(errno));
    case RedisWait::Failed:
      return fail();
    case RedisWait::Reply:
      break;
  }
  --unread_;
  *out = static_cast<redisReply*>(r);
  return Error();
}

RedisResult RedisNodeConn::readResult() {
  RedisResult res;
  res.sent = true;
  redisReply* r = nullptr;
  if (!(res.err = readReply(&r)).ok()) return res;
  res.reply = RedisReply(r);
  if (r->type == REDIS_REPLY_ERROR) res.err = serverReplyError(r);
  return res;
}

RedisResult RedisNodeConn::nextReply() {
  RedisResult res;
  if (!(res.err = usable()).ok()) {
    // A command queued before the failure may have gone out, in part.
    if (pending() == 0) return res;
    res.sent = true;
    if (unread_ > 0) {
      --unread_;
    } else {
      --queued_;
    }
    return res;
  }
  if (unread_ == 0) {
    res.err = Error("redis: no reply pending", kRedisType);
    return res;
  }
  return readResult();
}

Error RedisNodeConn::discardReplies() {
  if (Error e = usable(); !e.ok()) return e;
  while (unread_ > 0) {
    redisReply* r = nullptr;
    if (Error e = readReply(&r); !e.ok()) return e;
    freeReplyObject(r);
  }
  return Error();
}

void RedisNodeConn::release() {
  if (released_) return;
  released_ = true;
  if (!counted_) return;
  // Whatever is still queued or unanswered is sent and its replies dropped,
  // so the next borrower starts on a clean connection. A failure on the way,
  // or a deadline passed on another connection, closes the connection and
  // uncounts it; the error itself has no one to go to.
  if (flush().ok()) (void)discardReplies();
  if (link_ == nullptr) return;
  pool_->giveBack(std::move(link_));
}

std::string RedisNodeConn::server() const {
  if (link_ == nullptr) return "";
  const redisContext* c = link_->ctx();
  if (c->tcp.host == nullptr) return "";
  const std::string host = c->tcp.host;
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host,
                     c->tcp.port);
}

std::string RedisNodeConn::tlsSession() const {
  if (link_ == nullptr) return "";
  return link_->io().describe();
}

std::vector<std::string> RedisNodeConn::confirmation() const {
  const int64_t n = pool_->replicas.load();
  if (n <= 0) return {};
  return {"wait", std::to_string(n), std::to_string(pool_->settings.confirmTimeoutMs)};
}

Error RedisNodeConn::confirmed(const std::vector<std::string>& wait, const RedisResult& r) {
  if (!r.err.ok() && r.err.code() == kRedisServer) {
    return Error("wait: " + r.err.message(), kRedisServer);
  }
  int64_t got = 0;
  if (Error e = replyInteger(r, &got); !e.ok()) return e;
  const int64_t n = std::stoll(wait.at(1));
  if (got >= n) return Error();
  if (Error e = pool_->masterMoved(); !e.ok()) return e;
  return Error(fmt::format("wait: {} of {} replicas confirmed the writes within {}s", got, n,
                           pool_->settings.confirmTimeoutMs / 1000),
               kRedisConn);
}

}  // namespace vardek
