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
// The connect limit is a socket timeout of the blocking hiredis context. The
// I/O limit (RedisPoolSettings) is a total one: a command's write and the
// whole of its reply must be done within it from the flush's start, so a
// peer that trickles a byte now and then ends a command as surely as a
// silent one, with a failure handled exactly as a lost connection. The
// replies are read by a loop of this file's own (poll for the time left,
// read, parse), the writes under a send timeout cut to the time left.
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/address.h"
#include "stores/redis_cluster.h"
#include "stores/redis_link.h"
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

// A peer that sends or takes a byte now and then is no silent one, but its
// command is held to the same limit from its send to its reply's last byte.
std::string incompleteText(int ms) {
  return fmt::format("redis: i/o timeout: reply not complete within {}s", ms / 1000);
}

int millisLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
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

// How a wait for a reply ended.
enum class Wait { Reply, Due, Failed, PollFailed };

// vardek's own read loop: polls for the time left until due, reads what
// came and parses, until a whole reply is there (*reply) or due passes.
// Replies already read with an earlier one are parsed without a wait.
// *started is set once bytes came. Failed leaves hiredis' error in c,
// PollFailed poll's in errno.
Wait awaitReply(RedisLink& link, SteadyClock::time_point due, void** reply, bool* started) {
  redisContext* c = link.ctx();
  if (redisGetReplyFromReader(c, reply) != REDIS_OK) return Wait::Failed;
  while (*reply == nullptr) {
    const int left = millisLeft(due);
    if (left == 0) return Wait::Due;
    if (!link.io().buffered()) {
      pollfd p{c->fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Wait::PollFailed;
      if (ready == 0) continue;
    }
    if (link.io().read(c) != REDIS_OK) return Wait::Failed;
    *started = true;
    if (redisGetReplyFromReader(c, reply) != REDIS_OK) return Wait::Failed;
  }
  return Wait::Reply;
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

// A TLS port drops a client that speaks in the clear at its first bytes:
// a plain link lost at its set-up, with no answer and no deadline, may be
// one.
std::string plainHint(const RedisAddress& a, const redisContext* c) {
  if (a.tls.on || c->err == 0 || deadlinePassed(c)) return "";
  return " (the server dropped the link at its first command: a TLS port needs rediss://)";
}

}  // namespace

Error setUpCommand(RedisLink& link, const std::vector<std::string>& args, int limitMs,
                   SteadyClock::time_point due, bool* silent, redisReply** out) {
  redisContext* c = link.ctx();
  CommandArgv a(args);
  int done = 0;
  if (redisAppendCommandArgv(c, a.argc(), a.argv.data(), a.lens.data()) == REDIS_OK) {
    while (done == 0 && link.io().write(c, &done) == REDIS_OK) {
    }
  }
  void* reply = nullptr;
  bool started = false;
  const Wait w = c->err != 0 ? Wait::Failed : awaitReply(link, due, &reply, &started);
  if (w == Wait::Due || (w == Wait::Failed && deadlinePassed(c))) {
    *silent = true;
    return Error(started ? incompleteText(limitMs) : timeoutText(limitMs), kRedisConn);
  }
  if (w == Wait::PollFailed) return Error(std::strerror(errno), kRedisConn);
  if (w == Wait::Failed) return Error(failureText(c), kRedisConn);
  auto* r = static_cast<redisReply*>(reply);
  Error e;
  if (r->type == REDIS_REPLY_ERROR) e = serverReplyError(r);
  if (out != nullptr && e.ok()) {
    *out = r;
  } else {
    freeReplyObject(r);
  }
  return e;
}

Error connectRedis(const std::string& address, const RedisTls& tls, int limitMs,
                   std::unique_ptr<RedisLink>* out) {
  std::string host;
  int port = 0;
  if (Error e = splitRedisHostPort(address, &host, &port); !e.ok()) return e;
  const auto due = SteadyClock::now() + std::chrono::milliseconds(limitMs);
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
  std::unique_ptr<RedisTransport> io = plainTransport();
  if (tls.on) {
    if (Error e = startTls(c, tls, host, maskedAddress(address), due, &io); !e.ok()) {
      redisFree(c);
      return e;
    }
  }
  auto link = std::make_unique<RedisLink>(c, std::move(io));
  if (!link->io().setSendLimit(c, limitMs)) {
    return Error("dial tcp " + maskedAddress(address) + ": " + std::strerror(errno), kRedisConn);
  }
  *out = std::move(link);
  return Error();
}

Error authenticateRedis(RedisLink& c, const RedisAddress& a, int limitMs,
                        SteadyClock::time_point due, bool* silent) {
  if (!a.hasPassword) return Error();
  Error e = a.user.empty() ? setUpCommand(c, {"AUTH", a.password}, limitMs, due, silent)
                           : setUpCommand(c, {"AUTH", a.user, a.password}, limitMs, due, silent);
  // A refused AUTH is shown by its error code word alone ("WRONGPASS"): a
  // server whose AUTH was renamed quotes the start of the arguments, the
  // password, and a copy cut short there is no longer found to mask.
  if (e.code() == kRedisServer) e = Error(codeWord(e.message()), kRedisConn);
  return e;
}

Error dialRedis(const RedisAddress& a, const RedisPoolSettings& limits,
                std::unique_ptr<RedisLink>* out, bool* silent) {
  const int connectMs = limits.connectTimeoutMs;
  std::unique_ptr<RedisLink> link;
  if (Error e = connectRedis(a.hostPort, a.tls, connectMs, &link); !e.ok()) return e;
  RedisLink& c = *link;
  // The set-up's commands are done within the connect limit from here.
  const auto due = SteadyClock::now() + std::chrono::milliseconds(connectMs);
  Error e = authenticateRedis(c, a, connectMs, due, silent);
  if (e.ok() && a.db >= 0) {
    e = setUpCommand(c, {"SELECT", std::to_string(a.db)}, connectMs, due, silent);
    // A refused SELECT fails the dial, like a lost connection.
    if (e.code() == kRedisServer) e = Error(e.message(), kRedisConn);
  }
  if (e.ok() && (redisSetTimeout(c.ctx(), toTimeval(limits.ioTimeoutMs)) != REDIS_OK ||
                 !c.io().setSendLimit(c.ctx(), limits.ioTimeoutMs))) {
    e = Error(failureText(c.ctx()), kRedisConn);
  }
  if (!e.ok())
    return Error(maskedSecret(e.message(), a.password) + plainHint(a, c.ctx()), e.code());
  *out = std::move(link);
  return Error();
}

// ---- the connection's state ------------------------------------------------

// Records the context's error (or text) as this connection's failure and
// closes the socket. A closed socket is no longer open: the pool stops
// counting it at once, since a remover never releases its connection. A
// deadline that passed also fails the pool's other connections (see the top
// of this file).
Error RedisConnState::fail() {
  if (deadlinePassed(link->ctx())) return failDeadline();
  // A socket the pool shut down (a stop not honoured in time) says so,
  // rather than that the server closed it.
  if (Error e = pool->silenceError(); !e.ok()) return failWith(e.message());
  return failWith(failureText(link->ctx()));
}

Error RedisConnState::failDeadline() {
  const int ms = pool->settings.ioTimeoutMs;
  const Error e = failWith(replyStarted ? incompleteText(ms) : timeoutText(ms));
  pool->markSilent(e);
  return e;
}

Error RedisConnState::failWith(std::string text) {
  failure = Error(std::move(text), kRedisConn);
  close();
  return failure;
}

void RedisConnState::close() {
  pool->closeConn(std::move(link), std::exchange(counted, false));
}

Error RedisConnState::usable() {
  if (!failure.ok()) return failure;
  if (link == nullptr) return Error("redis: connection released", kRedisConn);
  if (Error e = pool->silenceError(); !e.ok()) return failWith(e.message());
  return Error();
}

Error RedisConnState::append(const std::vector<std::string>& args) {
  CommandArgv a(args);
  if (redisAppendCommandArgv(link->ctx(), a.argc(), a.argv.data(), a.lens.data()) != REDIS_OK) {
    return fail();
  }
  ++queued;
  return Error();
}

// The whole buffer goes out within the limit from the flush's start: after
// each partial write the socket's send timeout is cut to the time left, so
// a peer that takes a byte now and then cannot stretch the flush. The
// replies of what went out are due by the same deadline.
Error RedisConnState::flush() {
  const int limitMs = pool->settings.ioTimeoutMs;
  replyDue = SteadyClock::now() + std::chrono::milliseconds(limitMs);
  replyStarted = false;
  bool shortened = false;
  int done = 0;
  while (done == 0) {
    if (link->io().write(link->ctx(), &done) != REDIS_OK) return fail();
    if (done != 0) break;
    // A peer that stopped taking bytes is silent, whatever part it took.
    const int left = millisLeft(replyDue);
    if (left == 0) return failDeadline();
    if (!link->io().setSendLimit(link->ctx(), left)) return failWith(std::strerror(errno));
    shortened = true;
  }
  if (shortened && !link->io().setSendLimit(link->ctx(), limitMs)) {
    return failWith(std::strerror(errno));
  }
  unread += queued;
  queued = 0;
  return Error();
}

// The reply comes through vardek's own loop (awaitReply) rather than
// hiredis' blocking read, whose socket timeout bounds each read alone.
Error RedisConnState::readReply(redisReply** out) {
  void* r = nullptr;
  switch (awaitReply(*link, replyDue, &r, &replyStarted)) {
    case Wait::Due:
      return failDeadline();
    case Wait::PollFailed:
      return failWith(std::strerror(errno));
    case Wait::Failed:
      return fail();
    case Wait::Reply:
      break;
  }
  --unread;
  *out = static_cast<redisReply*>(r);
  return Error();
}

RedisResult RedisConnState::readResult() {
  RedisResult res;
  res.sent = true;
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
  res.sent = true;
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

RedisConn::RedisConn(std::unique_ptr<RedisClusterConn> cluster) : cluster_(std::move(cluster)) {}

RedisConn::~RedisConn() {
  release();
}

const Error& RedisConn::failure() const {
  if (cluster_) return cluster_->failure();
  return state_->failure;
}

std::string RedisConn::server() const {
  if (cluster_) return "";
  if (state_->link == nullptr) return "";
  const redisContext* c = state_->link->ctx();
  if (c->tcp.host == nullptr) return "";
  const std::string host = c->tcp.host;
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host,
                     c->tcp.port);
}

std::string RedisConn::tlsSession() const {
  if (cluster_ || state_->link == nullptr) return "";
  return state_->link->io().describe();
}

RedisResult RedisConn::command(const std::vector<std::string>& args) {
  if (cluster_) return cluster_->command(args);
  return state_->command(args);
}

Error RedisConn::queue(const std::vector<std::string>& args) {
  if (cluster_) return cluster_->queue(args);
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->append(args);
}

Error RedisConn::flush() {
  if (cluster_) return cluster_->flush();
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->flush();
}

RedisResult RedisConn::nextReply() {
  if (cluster_) return cluster_->nextReply();
  RedisResult res;
  if (!(res.err = state_->usable()).ok()) return res;
  if (state_->unread == 0) {
    res.err = Error("redis: no reply pending", kRedisType);
    return res;
  }
  return state_->readResult();
}

Error RedisConn::discardReplies() {
  if (cluster_) return cluster_->discardReplies();
  if (Error e = state_->usable(); !e.ok()) return e;
  return state_->discard();
}

std::vector<std::string> RedisConn::confirmation() const {
  if (cluster_) return {};
  const int64_t n = state_->pool->replicas.load();
  if (n <= 0) return {};
  return {"wait", std::to_string(n), std::to_string(state_->pool->settings.confirmTimeoutMs)};
}

Error RedisConn::confirmed(const std::vector<std::string>& wait, const RedisResult& r) {
  if (!r.err.ok() && r.err.code() == kRedisServer) {
    return Error("wait: " + r.err.message(), kRedisServer);
  }
  int64_t got = 0;
  if (Error e = replyInteger(r, &got); !e.ok()) return e;
  const int64_t n = std::stoll(wait.at(1));
  if (got >= n || cluster_) return Error();
  if (Error e = state_->pool->masterMoved(); !e.ok()) return e;
  return Error(fmt::format("wait: {} of {} replicas confirmed the writes within {}s", got, n,
                           state_->pool->settings.confirmTimeoutMs / 1000),
               kRedisConn);
}

}  // namespace vardek
