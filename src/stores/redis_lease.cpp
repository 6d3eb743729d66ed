#include "stores/redis_lease.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace vardek {
namespace {

// KEYS: lease, mark, user's list. ARGV: token, lifetime in ms, window stop.
// A lease that already carries our token is ours: the in-process guard lets
// only one worker of a run reach this for a user, so it is a lease whose
// release did not get through, taken up again. The list is read with pcall:
// an error about the user's key (another type) comes back as {2, text}, with
// the lease held, where a plain lrange would have failed; an error reply of
// the script itself thus always means that nothing is known of the lease.
constexpr std::string_view kAcquireScript = R"lua(
local held = redis.call('get', KEYS[1])
if held == ARGV[1] then
  redis.call('pexpire', KEYS[1], ARGV[2])
elseif held then
  local left = redis.call('pttl', KEYS[1])
  if left <= 0 then left = ARGV[2] end
  redis.call('set', KEYS[2], '1', 'PX', left)
  return {0}
else
  redis.call('set', KEYS[1], ARGV[1], 'PX', ARGV[2])
  redis.call('del', KEYS[2])
end
local list = redis.pcall('lrange', KEYS[3], 1, ARGV[3])
if list.err then return {2, list.err} end
return {1, list}
)lua";

// KEYS: lease, mark, llindex. ARGV: token, user. Returns 0 dropped, 1 dropped
// and put back, -1 another token's. A lease that ran out with nobody taking
// it is released all the same, its mark included.
constexpr std::string_view kReleaseScript = R"lua(
local held = redis.call('get', KEYS[1])
if held and held ~= ARGV[1] then return -1 end
if held then redis.call('del', KEYS[1]) end
if redis.call('del', KEYS[2]) == 1 then
  redis.call('sadd', KEYS[3], ARGV[2])
  return 1
end
return 0
)lua";

// KEYS: lease, mark. ARGV: token, lifetime in ms. Returns 1 renewed, 0 not
// ours. A mark lives as long as the lease it waits on.
constexpr std::string_view kRenewScript = R"lua(
if redis.call('get', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('pexpire', KEYS[1], ARGV[2])
redis.call('pexpire', KEYS[2], ARGV[2])
return 1
)lua";

std::string leaseKey(const std::string& user) {
  return std::string(kLeasePrefix) + user;
}

std::string againKey(const std::string& user) {
  return std::string(kAgainPrefix) + user;
}

// A reply of another shape than the script's: a protocol error of the
// script's command, as for every other command (redis_reply.h).
Error typeError(const char* script, const redisReply* rep) {
  return unexpectedReply(script, rep->type);
}

// The error of the command (an error reply included) comes first.
Error integerOf(const RedisResult& r, const char* what, long long* out) {
  if (!r.err.ok()) return r.err;
  const redisReply* rep = r.reply.get();
  if (rep == nullptr) return Error("redis: no reply", kRedisType);
  if (rep->type != REDIS_REPLY_INTEGER) return typeError(what, rep);
  *out = rep->integer;
  return Error();
}

}  // namespace

std::string newLeaseToken(std::string_view host) {
  std::random_device rd;
  std::string hex;
  for (int i = 0; i < 4; ++i) hex += fmt::format("{:08x}", rd());
  return fmt::format("{}:{}:{}", host, static_cast<long>(::getpid()), hex);
}

std::string leaseMillis(Duration lifetime) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  return std::to_string(ms > 0 ? ms : 1);
}

std::vector<std::string> leaseAcquireCommand(const std::string& user, const std::string& token,
                                             const std::string& millis, const std::string& window) {
  return {
      "eval", std::string(kAcquireScript), "3", leaseKey(user), againKey(user), user, token, millis,
      window};
}

Error leaseAcquireReply(const RedisResult& r, LeaseAcquired* out) {
  *out = LeaseAcquired{};
  // An error reply (rights, a busy server, a script stopped on the way) or
  // a failed connection: nothing is known of the lease.
  if (!r.err.ok()) return r.err;
  const redisReply* rep = r.reply.get();
  if (rep == nullptr) return Error("redis: no reply", kRedisType);
  if (rep->type != REDIS_REPLY_ARRAY || rep->elements < 1 ||
      rep->element[0]->type != REDIS_REPLY_INTEGER) {
    return typeError("lease acquire", rep);
  }
  const long long state = rep->element[0]->integer;
  if (state == 0) return Error();
  if (rep->elements != 2) return typeError("lease acquire", rep);
  const redisReply* list = rep->element[1];
  if (state == 2 && list->type == REDIS_REPLY_STRING) {
    out->held = true;
    out->listError = Error(std::string(list->str, list->len), kRedisServer);
    return Error();
  }
  if (state != 1 || list->type != REDIS_REPLY_ARRAY) return typeError("lease acquire", list);
  std::vector<std::string> logins;
  logins.reserve(list->elements);
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* e = list->element[i];
    if (e->type != REDIS_REPLY_STRING) return typeError("lease acquire", e);
    logins.emplace_back(e->str, e->len);
  }
  out->held = true;
  out->logins = std::move(logins);
  return Error();
}

std::vector<std::string> leaseReleaseCommand(const std::string& user, const std::string& token) {
  return {
      "eval", std::string(kReleaseScript), "3", leaseKey(user), againKey(user), "llindex", token,
      user};
}

Error leaseReleaseReply(const RedisResult& r, LeaseReleased* out) {
  long long n = 0;
  if (Error e = integerOf(r, "lease release", &n); !e.ok()) return e;
  *out = n < 0 ? LeaseReleased::NotOurs : n == 1 ? LeaseReleased::ReAdded : LeaseReleased::Dropped;
  return Error();
}

std::vector<std::string> leaseRenewCommand(const std::string& user, const std::string& token,
                                           const std::string& millis) {
  return {"eval", std::string(kRenewScript), "2", leaseKey(user), againKey(user), token, millis};
}

Error leaseRenewReply(const RedisResult& r, bool* ours) {
  long long n = 0;
  if (Error e = integerOf(r, "lease renew", &n); !e.ok()) return e;
  *ours = n == 1;
  return Error();
}

}  // namespace vardek
