// The dial of one Redis node and the read loop (redis_dial.h).
//
// The connect limit is a socket timeout of the blocking hiredis context. The
// I/O limit (RedisPoolSettings) is a total one: a command's write and the
// whole of its reply must be done within it from the flush's start, so a
// peer that trickles a byte now and then ends a command as surely as a
// silent one. The replies are read by the loop of this file (poll for the
// time left, read, parse), not by hiredis' blocking read, whose socket
// timeout bounds each read alone.
#include "stores/redis_dial.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/address.h"
#include "stores/redis_error.h"
#include "stores/redis_reply.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

timeval toTimeval(int ms) {
  return timeval{ms / 1000, (ms % 1000) * 1000};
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
std::string plainHint(const RedisAddress& a, const RedisLink& link) {
  if (a.tls.on || link.ctx()->err == 0 || redisDeadlinePassed(link)) return "";
  return " (the server dropped the link at its first command: a TLS port needs rediss://)";
}

}  // namespace

std::string redisTimeoutText(int ms) {
  return fmt::format("redis: i/o timeout: no progress within {}s", ms / 1000);
}

// A peer that sends or takes a byte now and then is no silent one, but its
// command is held to the same limit from its send to its reply's last byte.
std::string redisIncompleteText(int ms) {
  return fmt::format("redis: i/o timeout: reply not complete within {}s", ms / 1000);
}

// A blocking socket whose timeout ran out reports EAGAIN, whose system text
// says nothing of a deadline.
bool redisDeadlinePassed(const RedisLink& link) {
  const redisContext* c = link.ctx();
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
}

std::string redisFailureText(const RedisLink& link) {
  const redisContext* c = link.ctx();
  return c->errstr[0] != '\0' ? c->errstr : "redis: connection failed";
}

RedisWait awaitRedisReply(RedisLink& link, SteadyClock::time_point due, void** reply,
                          bool* started) {
  redisContext* c = link.ctx();
  if (redisGetReplyFromReader(c, reply) != REDIS_OK) return RedisWait::Failed;
  while (*reply == nullptr) {
    const int left = millisLeft(due);
    if (left == 0) return RedisWait::Due;
    if (!link.io().buffered()) {
      pollfd p{c->fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return RedisWait::PollFailed;
      if (ready == 0) continue;
    }
    if (link.io().read(c) != REDIS_OK) return RedisWait::Failed;
    *started = true;
    if (redisGetReplyFromReader(c, reply) != REDIS_OK) return RedisWait::Failed;
  }
  return RedisWait::Reply;
}

Error appendRedisCommand(RedisLink& link, const std::vector<std::string>& args) {
  CommandArgv a(args);
  if (redisAppendCommandArgv(link.ctx(), a.argc(), a.argv.data(), a.lens.data()) != REDIS_OK) {
    return Error(redisFailureText(link), kRedisConn);
  }
  return Error();
}

Error setUpCommand(RedisLink& link, const std::vector<std::string>& args, int limitMs,
                   SteadyClock::time_point due, redisReply** out) {
  redisContext* c = link.ctx();
  int done = 0;
  if (appendRedisCommand(link, args).ok()) {
    while (done == 0 && link.io().write(c, &done) == REDIS_OK) {
    }
  }
  void* reply = nullptr;
  bool started = false;
  const RedisWait w =
      c->err != 0 ? RedisWait::Failed : awaitRedisReply(link, due, &reply, &started);
  if (w == RedisWait::Due || (w == RedisWait::Failed && redisDeadlinePassed(link))) {
    return Error(started ? redisIncompleteText(limitMs) : redisTimeoutText(limitMs), kRedisSilent);
  }
  if (w == RedisWait::PollFailed) return Error(std::strerror(errno), kRedisConn);
  if (w == RedisWait::Failed) return Error(redisFailureText(link), kRedisConn);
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
  // The link owns the context from here: its destructor frees it, which
  // closes the socket, on every way out.
  auto link = std::make_unique<RedisLink>(c, plainTransport());
  if (c->err == 0 && redisSetTimeout(c, connectLimit) == REDIS_OK) redisEnableKeepAlive(c);
  if (c->err != 0) {
    return Error("dial tcp " + maskedAddress(address) + ": " + maskedText(c->errstr, address),
                 kRedisConn);
  }
  if (tls.on) {
    std::unique_ptr<RedisTransport> io;
    if (Error e = startTls(c, tls, host, maskedAddress(address), due, &io); !e.ok()) return e;
    link->setTransport(std::move(io));
  }
  if (!link->io().setSendLimit(c, limitMs)) {
    return Error("dial tcp " + maskedAddress(address) + ": " + std::strerror(errno), kRedisConn);
  }
  *out = std::move(link);
  return Error();
}

Error authenticateRedis(RedisLink& c, const RedisAddress& a, int limitMs,
                        SteadyClock::time_point due) {
  if (!a.hasPassword) return Error();
  Error e = a.user.empty() ? setUpCommand(c, {"AUTH", a.password}, limitMs, due)
                           : setUpCommand(c, {"AUTH", a.user, a.password}, limitMs, due);
  // A refused AUTH is shown by its error code word alone ("WRONGPASS"): a
  // server whose AUTH was renamed quotes the start of the arguments, the
  // password, and a copy cut short there is no longer found to mask.
  if (e.code() == kRedisServer) e = Error(codeWord(e.message()), kRedisConn);
  return e;
}

Error dialRedis(const RedisAddress& a, const RedisPoolSettings& limits,
                std::unique_ptr<RedisLink>* out) {
  const int connectMs = limits.connectTimeoutMs;
  std::unique_ptr<RedisLink> link;
  if (Error e = connectRedis(a.hostPort, a.tls, connectMs, &link); !e.ok()) return e;
  RedisLink& c = *link;
  // The set-up's commands are done within the connect limit from here.
  const auto due = SteadyClock::now() + std::chrono::milliseconds(connectMs);
  Error e = authenticateRedis(c, a, connectMs, due);
  if (e.ok() && a.db >= 0) {
    e = setUpCommand(c, {"SELECT", std::to_string(a.db)}, connectMs, due);
    // A refused SELECT fails the dial, like a lost connection.
    if (e.code() == kRedisServer) e = Error(e.message(), kRedisConn);
  }
  if (e.ok() && (redisSetTimeout(c.ctx(), toTimeval(limits.ioTimeoutMs)) != REDIS_OK ||
                 !c.io().setSendLimit(c.ctx(), limits.ioTimeoutMs))) {
    e = Error(redisFailureText(c), kRedisConn);
  }
  if (!e.ok()) return Error(maskedSecret(e.message(), a.password) + plainHint(a, c), e.code());
  *out = std::move(link);
  return Error();
}

}  // namespace vardek
