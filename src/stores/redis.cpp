// The Redis pool and its connections.
//
// The pool's shared state (RedisPoolState) lives behind a shared_ptr that
// every borrowed connection also holds, so a connection may be released after
// the pool object itself is gone. One mutex guards the idle list, the open
// count and the closed flag; one condition variable wakes borrowers that wait
// because kMaxOpen connections are open. A borrow takes one grant under the
// lock (grantLocked): an idle connection, a dial slot or a wait. The PING test
// of an idle connection and the dial (with AUTH and SELECT) run after the lock
// is released; the open count is raised with the dial slot, so a connection
// being dialled counts against the limit. Every way out of a counted
// connection goes through one uncount, which wakes one waiting borrower.
//
// The idle list is ordered by release time, most recent first: a borrow tests
// and hands out the front, the idle timeout and the idle limit close from the
// back.
//
// A connection wraps one hiredis context. hiredis keeps its own output buffer
// (queue appends to it, flush writes it out) and records its first I/O or
// protocol error in the context; the connection turns that error into its
// recorded failure and frees the context at once, which closes the socket.
// Every later operation returns the recorded failure and touches nothing.
//
// An address may carry a password, an ACL user and a database: each new
// connection then sends AUTH and SELECT, under the connect limit, before its
// first command, so a
// borrower never sees a connection that is not ready. A refused AUTH or
// SELECT fails the dial with the server's answer; the address's credentials
// never appear in an error text (a dial error names host:port only).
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
#include "stores/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "base/address.h"
#include "base/percent.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kStalledWrite =
    std::chrono::milliseconds(RedisPoolSettings::kIoTimeoutMs) - std::chrono::seconds(1);

const char* kindName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "simple string";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

Error nilError() {
  return Error("redis: nil returned", kRedisNil);
}

Error typeError(const char* want, int got) {
  return Error(std::string("redis: unexpected reply type for ") + want + ", got " + kindName(got),
               kRedisType);
}

Error serverError(const redisReply* r) {
  return Error(std::string(r->str, r->len), kRedisServer);
}

// host:port exactly as configured: no default port is added.
Error splitAddress(const std::string& address, std::string* host, int* port) {
  HostPort hp;
  if (!splitHostPort(address, &hp))
    return Error("dial tcp " + maskedAddress(address) + ": missing port in address", kRedisConn);
  const std::string p(hp.port);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    return Error("dial tcp " + maskedAddress(address) + ": unknown port", kRedisConn);
  }
  *host = hp.host.empty() ? "localhost" : std::string(hp.host);
  *port = std::stoi(p);
  return Error();
}

timeval toTimeval(int ms) {
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

std::string timeoutText(int ms = RedisPoolSettings::kIoTimeoutMs) {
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

Error addressError(const std::string& what) {
  return Error("redis address: " + what, kRedisConn);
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
Error setUp(redisContext* c, const std::vector<std::string>& args, bool* silent) {
  CommandArgv a(args);
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, a.argc(), a.argv.data(), a.lens.data()));
  if (r == nullptr && deadlinePassed(c)) {
    *silent = true;
    return Error(timeoutText(RedisPoolSettings::kConnectTimeoutMs), kRedisConn);
  }
  if (r == nullptr) return Error(failureText(c), kRedisConn);
  Error e;
  if (r->type == REDIS_REPLY_ERROR) e = Error(std::string(r->str, r->len), kRedisConn);
  freeReplyObject(r);
  return e;
}

// Dials and sets a new connection up. The AUTH and SELECT run under the
// connect limit, like the connect itself; from then on the I/O deadline
// holds. A silent server sets *silent.
Error dial(const RedisAddress& a, redisContext** out, bool* silent) {
  const std::string& address = a.hostPort;
  std::string host;
  int port = 0;
  if (Error e = splitAddress(address, &host, &port); !e.ok()) return e;
  const timeval connectLimit = toTimeval(RedisPoolSettings::kConnectTimeoutMs);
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
  Error e;
  if (a.hasPassword) {
    e = a.user.empty() ? setUp(c, {"AUTH", a.password}, silent)
                       : setUp(c, {"AUTH", a.user, a.password}, silent);
    // A refused AUTH is shown by its error code word alone ("WRONGPASS"): a
    // server whose AUTH was renamed quotes the start of the arguments, the
    // password, and a copy cut short there is no longer found to mask.
    if (!e.ok() && e.code() == kRedisConn && !c->err) e = Error(codeWord(e.message()), kRedisConn);
  }
  if (e.ok() && a.db >= 0) e = setUp(c, {"SELECT", std::to_string(a.db)}, silent);
  if (e.ok() && redisSetTimeout(c, toTimeval(RedisPoolSettings::kIoTimeoutMs)) != REDIS_OK) {
    e = Error(failureText(c), kRedisConn);
  }
  if (!e.ok()) {
    redisFree(c);
    return Error(maskedSecret(e.message(), a.password), e.code());
  }
  *out = c;
  return Error();
}

struct IdleConn {
  redisContext* ctx;
  SteadyClock::time_point releasedAt;
};

}  // namespace

Error parseRedisAddress(const std::string& address, RedisAddress* out) {
  RedisAddress a;
  const std::string scheme = "redis://";
  if (address.compare(0, scheme.size(), scheme) != 0) {
    if (address.compare(0, 9, "rediss://") == 0) {
      return addressError("rediss:// (TLS) is not supported; Redis is reached in the clear");
    }
    a.hostPort = address;
    *out = std::move(a);
    return Error();
  }
  std::string rest = address.substr(scheme.size());
  // The last "@" ends the user information, so a password may hold "@",
  // "/" or ":" even unescaped.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    if (colon == std::string::npos) {
      return addressError("credentials need a password: redis://[[user]:password@]host:port");
    }
    if (!percentDecode(userinfo.substr(0, colon), &a.user) ||
        !percentDecode(userinfo.substr(colon + 1), &a.password)) {
      return addressError("bad percent escape in the credentials");
    }
    a.hasPassword = true;
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      if (db.size() > 9 || db.find_first_not_of("0123456789") != std::string::npos) {
        return addressError("bad database number: " + db);
      }
      a.db = std::stoll(db);
    }
  }
  if (rest.empty() || rest.find(':') == std::string::npos) {
    return addressError("host:port needed after redis://");
  }
  a.hostPort = rest;
  *out = std::move(a);
  return Error();
}

bool isNilError(const Error& e) {
  return !e.ok() && e.code() == kRedisNil;
}

bool isConnectionError(const Error& e) {
  return !e.ok() && (e.code() == kRedisConn || e.code() == kRedisClosed);
}

bool isKeyError(const Error& e) {
  return !e.ok() && e.code() == kRedisServer && e.message().starts_with("WRONGTYPE");
}

// ---- RedisReply ------------------------------------------------------------

RedisReply::RedisReply(redisReply* r) : reply_(r) {}

RedisReply::RedisReply(RedisReply&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)) {}

RedisReply& RedisReply::operator=(RedisReply&& o) noexcept {
  if (this != &o) {
    if (reply_ != nullptr) freeReplyObject(reply_);
    reply_ = std::exchange(o.reply_, nullptr);
  }
  return *this;
}

RedisReply::~RedisReply() {
  if (reply_ != nullptr) freeReplyObject(reply_);
}

namespace {

// The reply of r to convert: r's error first, then a missing reply.
Error replyOf(const RedisResult& r, const redisReply** out) {
  if (!r.err.ok()) return r.err;
  if (r.reply.get() == nullptr) return Error("redis: no reply", kRedisType);
  *out = r.reply.get();
  return Error();
}

}  // namespace

Error replyText(const RedisResult& r, std::string* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  switch (rep->type) {
    case REDIS_REPLY_NIL:
      return nilError();
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out->assign(rep->str, rep->len);
      return Error();
    case REDIS_REPLY_ERROR:
      return serverError(rep);
    default:
      return typeError("text", rep->type);
  }
}

Error replyInteger(const RedisResult& r, int64_t* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  if (rep->type == REDIS_REPLY_ERROR) return serverError(rep);
  if (rep->type != REDIS_REPLY_INTEGER) return typeError("integer", rep->type);
  *out = rep->integer;
  return Error();
}

Error replyList(const RedisResult& r, std::vector<std::string>* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  switch (rep->type) {
    case REDIS_REPLY_NIL:
      return nilError();
    case REDIS_REPLY_ERROR:
      return serverError(rep);
    case REDIS_REPLY_ARRAY:
      break;
    default:
      return typeError("list of texts", rep->type);
  }
  std::vector<std::string> list;
  list.reserve(rep->elements);
  for (size_t i = 0; i < rep->elements; ++i) {
    const redisReply* e = rep->element[i];
    if (e->type == REDIS_REPLY_NIL) {
      list.emplace_back();
    } else if (e->type == REDIS_REPLY_STRING) {
      list.emplace_back(e->str, e->len);
    } else {
      return typeError("list element", e->type);
    }
  }
  *out = std::move(list);
  return Error();
}

// ---- the pool's shared state -----------------------------------------------

struct RedisPoolState {
  explicit RedisPoolState(const std::string& a) { addressError = parseRedisAddress(a, &address); }

  RedisAddress address;
  Error addressError;  // a malformed address: every dial fails with it
  std::mutex mu;
  std::condition_variable released;  // a connection went back or was closed
  std::deque<IdleConn> idle;         // guarded by mu; most recently released first
  int64_t open = 0;                  // guarded by mu; borrowed + idle + dialling
  bool closed = false;               // guarded by mu
  // The first deadline that passed on any connection; set once, under mu.
  Error silence;                    // guarded by mu
  std::atomic<bool> silent{false};  // silence is set; read without mu

  // Records the first deadline that passed; later ones keep it.
  void markSilent(const Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (silent.load()) return;
    silence = e;
    silent.store(true);
  }
  // The recorded silence, or no error. Cheap while there is none.
  Error silenceError() {
    if (!silent.load()) return Error();
    std::lock_guard<std::mutex> lock(mu);
    return silence;
  }

  // One connection that counted as open no longer does (closed, failed or
  // never dialled): a borrower waiting for room may go on. Caller holds mu.
  void uncountLocked() {
    --open;
    released.notify_one();
  }
  // The same, taking mu.
  void uncount() {
    std::lock_guard<std::mutex> lock(mu);
    uncountLocked();
  }

  // Closes one connection that counted as open. Caller holds mu.
  void closeLocked(redisContext* ctx) {
    redisFree(ctx);
    uncountLocked();
  }

  // Closes idle connections released kIdleTimeoutMs ago or earlier. Caller holds mu.
  void pruneLocked(SteadyClock::time_point now) {
    const auto timeout = std::chrono::milliseconds(RedisPoolSettings::kIdleTimeoutMs);
    while (!idle.empty() && now - idle.back().releasedAt >= timeout) {
      closeLocked(idle.back().ctx);
      idle.pop_back();
    }
  }

  // What a borrow gets under the lock.
  struct Grant {
    enum class Kind { Idle, Dial, Closed, Silent };
    Kind kind = Kind::Closed;
    redisContext* ctx = nullptr;  // for Idle: the connection, still counted
  };

  // NOT thread-safe: caller holds mu through lock. Once a deadline passed
  // (silent) says so; else takes the most recently released idle connection
  // that has not timed out, else (pool closed) says so, else a dial slot
  // (the open count raised for the connection to be dialled), else waits
  // until a connection is released or closed and tries again.
  Grant grantLocked(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      pruneLocked(SteadyClock::now());
      if (silent.load()) return Grant{Grant::Kind::Silent, nullptr};
      if (!idle.empty()) {
        Grant g{Grant::Kind::Idle, idle.front().ctx};
        idle.pop_front();
        return g;
      }
      if (closed) return Grant{Grant::Kind::Closed, nullptr};
      if (open < RedisPoolSettings::kMaxOpen) {
        ++open;
        return Grant{Grant::Kind::Dial, nullptr};
      }
      released.wait(lock);
    }
  }
};

// ---- RedisConn -------------------------------------------------------------

struct RedisConn::Impl {
  std::shared_ptr<RedisPoolState> pool;
  redisContext* ctx = nullptr;  // null once failed or released
  bool counted = false;         // counts as open in the pool
  bool released = false;
  Error failure;
  int64_t queued = 0;  // commands appended but not yet flushed
  int64_t unread = 0;  // commands flushed whose replies are not yet read

  // Records the context's error (or text) as this connection's failure and
  // closes the socket. A closed socket is no longer open: the pool stops
  // counting it at once, since a remover never releases its connection.
  // A deadline that passed also fails the pool's other connections (see the
  // top of this file).
  Error fail() { return deadlinePassed(ctx) ? failDeadline() : failWith(failureText(ctx)); }
  Error failDeadline() {
    failWith(timeoutText());
    pool->markSilent(failure);
    return failure;
  }
  Error failWith(std::string text) {
    failure = Error(std::move(text), kRedisConn);
    close();
    return failure;
  }

  // Closes the socket; the pool stops counting it.
  void close() {
    redisFree(std::exchange(ctx, nullptr));
    if (counted) {
      counted = false;
      pool->uncount();
    }
  }

  Error flush() {
    int done = 0;
    while (done == 0) {
      const auto began = SteadyClock::now();
      if (redisBufferWrite(ctx, &done) != REDIS_OK) return fail();
      // A blocking write whose timeout ran out after part of the buffer went
      // returns that part, and the next write would wait a whole deadline
      // again. A write that spent the deadline without taking the whole
      // buffer fails the connection, so that one deadline bounds a stalled
      // flush. (The kernel's timer may end a little early.)
      if (done == 0 && SteadyClock::now() - began >= kStalledWrite) return failDeadline();
    }
    unread += queued;
    queued = 0;
    return Error();
  }

  Error readReply(redisReply** out) {
    void* r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || r == nullptr) return fail();
    --unread;
    *out = static_cast<redisReply*>(r);
    return Error();
  }

  Error discard() {
    while (unread > 0) {
      redisReply* r = nullptr;
      if (Error e = readReply(&r); !e.ok()) return e;
      freeReplyObject(r);
    }
    return Error();
  }

  // The recorded failure; else, once a deadline passed on another
  // connection of the pool, that failure, recorded here too.
  Error usable() {
    if (!failure.ok()) return failure;
    if (ctx == nullptr) return Error("redis: connection released", kRedisConn);
    if (Error e = pool->silenceError(); !e.ok()) return failWith(e.message());
    return Error();
  }

  RedisResult command(const std::vector<std::string>& args) {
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
    redisReply* r = nullptr;
    if (!(res.err = readReply(&r)).ok()) return res;
    res.reply = RedisReply(r);
    if (r->type == REDIS_REPLY_ERROR) res.err = serverError(r);
    return res;
  }

  Error append(const std::vector<std::string>& args) {
    CommandArgv a(args);
    if (redisAppendCommandArgv(ctx, a.argc(), a.argv.data(), a.lens.data()) != REDIS_OK) {
      return fail();
    }
    ++queued;
    return Error();
  }
};

RedisConn::RedisConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedisConn::~RedisConn() {
  release();
}

const Error& RedisConn::failure() const {
  return impl_->failure;
}

RedisResult RedisConn::command(const std::vector<std::string>& args) {
  return impl_->command(args);
}

Error RedisConn::queue(const std::vector<std::string>& args) {
  if (Error e = impl_->usable(); !e.ok()) return e;
  return impl_->append(args);
}

Error RedisConn::flush() {
  if (Error e = impl_->usable(); !e.ok()) return e;
  return impl_->flush();
}

RedisResult RedisConn::nextReply() {
  RedisResult res;
  if (!(res.err = impl_->usable()).ok()) return res;
  if (impl_->unread == 0) {
    res.err = Error("redis: no reply pending", kRedisType);
    return res;
  }
  redisReply* r = nullptr;
  if (!(res.err = impl_->readReply(&r)).ok()) return res;
  res.reply = RedisReply(r);
  if (r->type == REDIS_REPLY_ERROR) res.err = serverError(r);
  return res;
}

Error RedisConn::discardReplies() {
  if (Error e = impl_->usable(); !e.ok()) return e;
  return impl_->discard();
}

void RedisConn::release() {
  Impl& c = *impl_;
  if (c.released) return;
  c.released = true;
  if (!c.counted) return;
  // Whatever is still queued or unanswered is sent and its replies dropped,
  // so the next borrower starts on a clean connection. A failure on the way,
  // or a deadline passed on another connection, closes the connection and
  // uncounts it.
  if (c.usable().ok() && c.flush().ok()) c.discard();
  if (c.ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(c.pool->mu);
  RedisPoolState& p = *c.pool;
  if (p.closed) {
    p.closeLocked(std::exchange(c.ctx, nullptr));
    return;
  }
  p.idle.push_front(IdleConn{std::exchange(c.ctx, nullptr), SteadyClock::now()});
  if (p.idle.size() > static_cast<size_t>(RedisPoolSettings::kMaxIdle)) {
    p.closeLocked(p.idle.back().ctx);
    p.idle.pop_back();
  }
  p.released.notify_one();
}

// ---- RedisPool -------------------------------------------------------------

RedisPool::RedisPool(std::string address) : state_(std::make_shared<RedisPoolState>(address)) {}

RedisPool::~RedisPool() {
  close();
}

std::unique_ptr<RedisConn> RedisPool::borrow() {
  RedisPoolState& p = *state_;
  for (;;) {
    RedisPoolState::Grant grant;
    {
      std::unique_lock<std::mutex> lock(p.mu);
      grant = p.grantLocked(lock);
    }
    auto impl = std::make_unique<RedisConn::Impl>();
    impl->pool = state_;
    switch (grant.kind) {
      case RedisPoolState::Grant::Kind::Closed:
        impl->failure = Error("redis: connection pool closed", kRedisClosed);
        break;
      case RedisPoolState::Grant::Kind::Silent:
        impl->failure = p.silenceError();
        break;
      case RedisPoolState::Grant::Kind::Dial: {
        redisContext* ctx = nullptr;
        Error e = p.addressError;
        bool silent = false;
        if (e.ok()) e = dial(p.address, &ctx, &silent);
        if (!e.ok()) {
          p.uncount();
          if (silent) p.markSilent(e);
          impl->failure = e;
          break;
        }
        impl->ctx = ctx;
        impl->counted = true;
        break;
      }
      case RedisPoolState::Grant::Kind::Idle:
        impl->ctx = grant.ctx;
        impl->counted = true;
        if (!impl->command({"PING"}).err.ok()) {
          // A connection failure has closed and uncounted it already; an
          // error reply leaves it open and counted. Either way it goes, and
          // the borrow starts over.
          impl->close();
          continue;
        }
        break;
    }
    return std::unique_ptr<RedisConn>(new RedisConn(std::move(impl)));
  }
}

int64_t RedisPool::openCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open;
}

void RedisPool::close() {
  RedisPoolState& p = *state_;
  std::lock_guard<std::mutex> lock(p.mu);
  p.closed = true;
  for (const IdleConn& c : p.idle) p.closeLocked(c.ctx);
  p.idle.clear();
  p.released.notify_all();
}

}  // namespace vardek
