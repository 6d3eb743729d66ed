// A Redis connection: the dial with its set-up, and the commands of one
// borrower on one hiredis context.
//
// An address may carry a password, an ACL user and a database: each new
// connection then sends AUTH and SELECT, under the connect limit, before its
// first command, so a borrower never sees a connection that is not ready. A
// refused AUTH or SELECT fails the dial with the server's answer; the
// address's credentials never appear in an error text (a dial error names
// host:port only).
//
// The connect limit and the I/O deadline (RedisPoolSettings) are socket
// timeouts of the blocking hiredis context, so a silent peer ends a command
// with a failure after at most the deadline, and that failure is handled
// exactly as a lost connection.
//
// A deadline that passed on one connection says the server, or the path to
// it, is silent for all of them. The pool keeps that first failure: every
// other connection fails with it at its next operation, and every later
// borrow at once, without a dial. Otherwise the deadlines of connections
// that wait on one another would run one after the other: a producer that
// waited to hand a user on while its remover sat out a deadline would then
// sit out its own on its next "spop".
#include "stores/redis_conn.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/address.h"
#include "stores/redis_pool_state.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

timeval toTimeval(int ms) {
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

std::string timeoutText(int ms) {
  return fmt::format("redis: i/o timeout: no progress within {}s", ms / 1000);
}

// A blocking socket whose timeout ran out reports EAGAIN, whose system text
// says nothing of a deadline.
bool deadlinePassed(const redisContext* c) {
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
}

// The text of a connection's first failure other than a deadline.
std::string failureText(const redisContext* c) {
  return c->errstr[0] != '\0' ? c->errstr : "redis: connection failed";
}

// The argument arrays hiredis takes for one command; they point into args,
// which must outlive them.
struct CommandArgv {
  explicit CommandArgv(const std::vector<std::string>& args) {
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int argc() const { return static_cast<int>(argv.size()); }

  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

// The first word of an error reply, its error code ("WRONGPASS", "ERR").
std::string codeWord(const std::string& reply) {
  return reply.substr(0, reply.find(' '));
}

// One command on a new connection, before it is handed out, under the
// connect limit; an error reply fails the dial with the server's text. A
// silence sets *silent: the path is silent like after any other deadline.
Error setUp(redisContext* c, const std::vector<std::string>& args, int limitMs, bool* silent) {
  CommandArgv a(args);
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, a.argc(), a.argv.data(), a.lens.data()));
  if (r == nullptr && deadlinePassed(c)) {
    *silent = true;
    return Error(timeoutText(limitMs), kRedisConn);
  }
  if (r == nullptr) return Error(failureText(c), kRedisConn);
  Error e;
  if (r->type == REDIS_REPLY_ERROR) e = Error(std::string(r->str, r->len), kRedisConn);
  freeReplyObject(r);
  return e;
}

// Connects to address under the connect limit, which stays the socket's
// timeout for the set-up; TCP keepalive on.
Error connectTo(const std::string& address, int limitMs, redisContext** out) {
  std::string host;
  int port = 0;
  if (Error e = splitRedisHostPort(address, &host, &port); !e.ok()) return e;
  const timeval connectLimit = toTimeval(limitMs);
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, connectLimit);
  if (c == nullptr) {
    return Error("dial tcp " + maskedAddress(address) + ": out of memory", kRedisConn);
  }
  if (c->err == 0 && redisSetTimeout(c, connectLimit) == REDIS_OK) redisEnableKeepAlive(c);
  if (c->err != 0) {
    Error e("dial tcp " + maskedAddress(address) + ": " + maskedText(c->errstr, address),
            kRedisConn);
    redisFree(c);
    return e;
  }
  *out = c;
  return Error();
}

// AUTH with the address's password (and ACL user), when it has one.
Error authenticate(redisContext* c, const RedisAddress& a, int limitMs, bool* silent) {
  if (!a.hasPassword) return Error();
  Error e = a.user.empty() ? setUp(c, {"AUTH", a.password}, limitMs, silent)
                           : setUp(c, {"AUTH", a.user, a.password}, limitMs, silent);
  // A refused AUTH is shown by its error code word alone ("WRONGPASS"): a
  // server whose AUTH was renamed quotes the start of the arguments, the
  // password, and a copy cut short there is no longer found to mask.
  if (!e.ok() && e.code() == kRedisConn && !c->err) e = Error(codeWord(e.message()), kRedisConn);
  return e;
}

}  // namespace

Error dialRedis(const RedisAddress& a, const RedisPoolSettings& limits, redisContext** out,
                bool* silent) {
  const int connectMs = limits.connectTimeoutMs;
  redisContext* c = nullptr;
  if (Error e = connectTo(a.hostPort, connectMs, &c); !e.ok()) return e;
  Error e = authenticate(c, a, connectMs, silent);
  if (e.ok() && a.db >= 0) e = setUp(c, {"SELECT", std::to_string(a.db)}, connectMs, silent);
  if (e.ok() && redisSetTimeout(c, toTimeval(limits.ioTimeoutMs)) != REDIS_OK) {
    e = Error(failureText(c), kRedisConn);
  }
  if (!e.ok()) {
    redisFree(c);
    return Error(maskedSecret(e.message(), a.password), e.code());
  }
  *out = c;
  return Error();
}

// ---- the connection's state ------------------------------------------------

// Records the context's error (or text) as this connection's failure and
// closes the socket. A closed socket is no longer open: the pool stops
// counting it at once, since a remover never releases its connection. A
// deadline that passed also fails the pool's other connections (see the top
// of this file).
Error RedisConnState::fail() {
  return deadlinePassed(ctx) ? failDeadline() : failWith(failureText(ctx));
}

Error RedisConnState::failDeadline() {
  failWith(timeoutText(pool->settings.ioTimeoutMs));
  pool->markSilent(failure);
  return failure;
}

Error RedisConnState::failWith(std::string text) {
  failure = Error(std::move(text), kRedisConn);
  close();
  return failure;
}

void RedisConnState::close() {
  redisFree(std::exchange(ctx, nullptr));
  if (counted) {
    counted = false;
    pool->uncount();
  }
}

Error RedisConnState::usable() {
  if (!failure.ok()) return failure;
  if (ctx == nullptr) return Error("redis: connection released", kRedisConn);
  if (Error e = pool->silenceError(); !e.ok()) return failWith(e.message());
  return Error();
}

Error RedisConnState::append(const std::vector<std::string>& args) {
  CommandArgv a(args);
  if (redisAppendCommandArgv(ctx, a.argc(), a.argv.data(), a.lens.data()) != REDIS_OK) {
    return fail();
  }
  ++queued;
  return Error();
}

Error RedisConnState::flush() {
  const auto stalledWrite =
      std::chrono::milliseconds(pool->settings.ioTimeoutMs) - std::chrono::seconds(1);
  int done = 0;
  while (done == 0) {
    const auto began = SteadyClock::now();
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return fail();
    // A blocking write whose timeout ran out after part of the buffer went
    // returns that part, and the next write would wait a whole deadline
    // again. A write that spent the deadline without taking the whole
    // buffer fails the connection, so that one deadline bounds a stalled
    // flush. (The kernel's timer may end a little early.)
    if (done == 0 && SteadyClock::now() - began >= stalledWrite) return failDeadline();
  }
  unread += queued;
  queued = 0;
  return Error();
}

Error RedisConnState::readReply(redisReply** out) {
  void* r = nullptr;
  if (redisGetReply(ctx, &r) != REDIS_OK || r == nullptr) return fail();
  --unread;
  *out = static_cast<redisReply*>(r);
  return Error();
}

RedisResult RedisConnState::readResult() {
  RedisResult res;
  redisReply* r = nullptr;
  if (!(res.err = readReply(&r)).ok()) return res;
  res.reply = RedisReply(r);
  if (r->type == REDIS_REPLY_ERROR) res.err = serverReplyError(r);
  return res;
}

Error RedisConnState::discard() {
  while (unread > 0) {
    redisReply* r = nullptr;
    if (Error e = readReply(&r); !e.ok()) return e;
    freeReplyObject(r);
  }
  return Error();
}

RedisResult RedisConnState::command(const std::vector<std::string>& args) {
  RedisResult res;
  if (!(res.err = usable()).ok()) return res;
  if (!(res.err = append(args)).ok()) return res;
  if (!(res.err = flush()).ok()) return res;
  // Replies of commands flushed earlier come first; ours is the last one.
  while (unread > 1) {
    redisReply* old = nullptr;
    if (!(res.err = readReply(&old)).ok()) return res;
    freeReplyObject(old);
  }
  return readResult();
}

// ---- RedisConn -------------------------------------------------------------

RedisConn::RedisConn(std::unique_ptr<RedisConnState> state) : state_(std::move(state)) {}

RedisConn::~RedisConn() {
  release();
}

const Error& RedisConn::failure() const {
  return state_->failure;
}

RedisResult RedisConn::command(const std::vector<std::string>& args) {
  return state_->command(args);
}

Error RedisConn::queue(const std::vector<std::string>& args) {
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->append(args);
}

Error RedisConn::flush() {
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->flush();
}

RedisResult RedisConn::nextReply() {
  RedisResult res;
  if (!(res.err = state_->usable()).ok()) return res;
  if (state_->unread == 0) {
    res.err = Error("redis: no reply pending", kRedisType);
    return res;
  }
  return state_->readResult();
}

Error RedisConn::discardReplies() {
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->discard();
}

}  // namespace vardek
