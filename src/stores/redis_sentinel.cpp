// The master of a set of sentinels, found anew at every dial.
//
// The sentinels are asked in the order the address gives them, each on a
// connection of its own with "SENTINEL get-master-addr-by-name <name>", its
// connect, AUTH and question all within the connect limit; the first one
// that names the master decides. A sentinel is asked without AUTH, as
// sentinels usually run: one that answers NOAUTH is asked again after an
// AUTH with the data servers' password (and user), and one that refuses that
// AUTH is passed over like one that cannot be reached, is silent, or knows
// no master of that name. When none names it, the dial fails with what each
// one said, in order.
//
// The master is then dialled as a plain address is (AUTH, SELECT), and its
// "ROLE" is asked within a connect limit of its own: a server that is not a
// master fails the dial. That is a sentinel that still names a demoted
// master during a failover, or one that watches other servers than the
// operator thinks: writing to a replica would fail at the first command
// anyway, and reading from one would hand on entries that the master has
// since changed.
//
// Nothing is cached between dials here: each new connection of the pool
// asks again, so a failover between runs is found by the next run's first
// dial. The pool keeps the master of its first dial and fails a later dial
// that meets another one (redis_pool.cpp); the dial hands it what it learnt
// for that: the server the sentinels named, the replicas it has online (the
// number a write is confirmed by, WAIT) and, for a server that answers as a
// replica, the master it follows.
//
// No error text holds the password: the servers' answers are masked.
#include "stores/redis_sentinel.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/address.h"
#include "stores/redis_dial.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool isString(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS;
}

// The host:port of a sentinel's answer: an array of the host and the port,
// an IPv6 host in brackets; nil for a master the sentinel does not know.
Error masterOf(const redisReply* r, const std::string& name, std::string* out) {
  if (r->type == REDIS_REPLY_NIL) return Error("knows no master " + name, kRedisConn);
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !isString(r->element[0]) ||
      !isString(r->element[1])) {
    return Error("unexpected answer to SENTINEL get-master-addr-by-name", kRedisConn);
  }
  const std::string host(r->element[0]->str, r->element[0]->len);
  const std::string port(r->element[1]->str, r->element[1]->len);
  *out = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return Error();
}

// What one sentinel says: the master's host:port in *out, or why not (a
// silence: kRedisSilent).
Error askSentinel(const std::string& sentinel, const RedisAddress& a, int limitMs,
                  std::string* out) {
  std::unique_ptr<RedisLink> link;
  if (Error e = connectRedis(sentinel, a.tls, limitMs, &link); !e.ok()) return e;
  RedisLink& c = *link;
  const auto due = SteadyClock::now() + std::chrono::milliseconds(limitMs);
  const std::vector<std::string> ask = {"SENTINEL", "get-master-addr-by-name", a.master};
  redisReply* r = nullptr;
  Error e = setUpCommand(c, ask, limitMs, due, &r);
  if (e.code() == kRedisServer && e.message().starts_with("NOAUTH") && a.hasPassword) {
    e = authenticateRedis(c, a, limitMs, due);
    if (e.ok()) e = setUpCommand(c, ask, limitMs, due, &r);
  }
  if (e.ok()) e = masterOf(r, a.master, out);
  if (r != nullptr) freeReplyObject(r);
  return e;
}

// The master's host:port by the first sentinel that names it (in *by). A
// sentinel's silence is that sentinel's alone: the next one is asked. Only
// when every one was silent is the path silent (kRedisSilent), as after
// any other deadline: the pool's later dials then fail at once instead of
// each waiting out the limit once per sentinel.
Error lookUpMaster(const RedisAddress& a, int limitMs, std::string* master, std::string* by) {
  std::string said;
  bool allSilent = true;
  for (const std::string& sentinel : a.sentinels) {
    const Error e = askSentinel(sentinel, a, limitMs, master);
    if (e.ok()) {
      *by = sentinel;
      return Error();
    }
    allSilent = allSilent && isSilence(e);
    said += fmt::format("{}{}: {}", said.empty() ? "" : "; ", sentinel, e.message());
  }
  return Error(fmt::format("redis sentinel: no sentinel named the master {}: {}", a.master, said),
               allSilent ? kRedisSilent : kRedisConn);
}

// The host:port of a ROLE answer's host and port (an integer in a replica's
// answer); "" when they are not there.
std::string hostPortOf(const redisReply* host, const redisReply* port) {
  if (!isString(host)) return "";
  std::string h(host->str, host->len);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (port->type == REDIS_REPLY_INTEGER) return fmt::format("{}:{}", h, port->integer);
  if (isString(port)) return h + ":" + std::string(port->str, port->len);
  return "";
}

// What a ROLE answer r says beyond the role: a master's online replicas
// (its third element lists those alone), a replica's master.
void readRole(const redisReply* r, const std::string& role, SentinelMaster* out) {
  if (role == "master" && r->elements >= 3 && r->element[2]->type == REDIS_REPLY_ARRAY) {
    out->replicas = static_cast<int64_t>(r->element[2]->elements);
  }
  if (role == "slave" && r->elements >= 3) {
    out->replicaOf = hostPortOf(r->element[1], r->element[2]);
  }
}

// Asks ROLE of the new connection c to out->hostPort, which by named as
// name's master: no error when the first word of the answer is "master"
// (the others are "slave" and "sentinel").
Error checkRole(RedisLink& c, const std::string& by, const std::string& name, int limitMs,
                SentinelMaster* out) {
  const std::string& master = out->hostPort;
  const auto due = SteadyClock::now() + std::chrono::milliseconds(limitMs);
  redisReply* r = nullptr;
  Error e = setUpCommand(c, {"ROLE"}, limitMs, due, &r);
  if (e.code() == kRedisServer) {
    return Error(fmt::format("redis sentinel: ROLE of {}: {}", master, e.message()), kRedisConn);
  }
  if (!e.ok()) return e;
  std::string role;
  if (r->type == REDIS_REPLY_ARRAY && r->elements > 0 && isString(r->element[0])) {
    role.assign(r->element[0]->str, r->element[0]->len);
    readRole(r, role, out);
  }
  freeReplyObject(r);
  if (role == "master") return Error();
  return Error(fmt::format("redis sentinel: {}, named the master of {} by {}, answers ROLE {}",
                           master, name, by, role.empty() ? "(no role)" : role),
               kRedisConn);
}

}  // namespace

Error dialSentinelMaster(const RedisAddress& a, const RedisPoolSettings& limits,
                         std::unique_ptr<RedisLink>* out, SentinelMaster* master) {
  std::string named;
  std::string by;
  if (Error e = lookUpMaster(a, limits.connectTimeoutMs, &named, &by); !e.ok()) {
    return Error(maskedSecret(e.message(), a.password), e.code());
  }
  master->hostPort = named;
  RedisAddress plain = a;
  plain.hostPort = named;
  plain.sentinels.clear();
  std::unique_ptr<RedisLink> c;
  if (Error e = dialRedis(plain, limits, &c); !e.ok()) return e;
  if (Error e = checkRole(*c, by, a.master, limits.connectTimeoutMs, master); !e.ok()) {
    return Error(maskedSecret(e.message(), a.password), e.code());
  }
  *out = std::move(c);
  return Error();
}

std::string sentinelsNameAnother(const RedisAddress& a, const RedisPoolSettings& limits,
                                 const std::string& master) {
  for (const std::string& sentinel : a.sentinels) {
    std::string named;
    if (askSentinel(sentinel, a, limits.connectTimeoutMs, &named).ok() && named != master) {
      return named;
    }
  }
  return "";
}

}  // namespace vardek
