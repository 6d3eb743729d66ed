#include "stores/redis_popped.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <array>
#include <chrono>

#include "stores/redis_lease.h"
#include "stores/redis_script.h"

namespace vardek {
namespace {

// KEYS: llindex, record. ARGV: token, due in ms, most users, then the users
// whose records go. Returns the users popped. The clearing comes first: a
// user finished and popped again in this same step keeps its new record.
// Each step is one call for all its members, in chunks that Lua's unpack
// takes: a call from a script costs the server about what a command costs,
// and llindex's server takes this script for every batch of users.
constexpr std::string_view kPopScript = R"lua(
local gone = {}
for i = 4, #ARGV do
  gone[#gone + 1] = ARGV[1] .. ' ' .. ARGV[i]
  if #gone == 1000 or i == #ARGV then
    redis.call('zrem', KEYS[2], unpack(gone))
    gone = {}
  end
end
local users = redis.call('spop', KEYS[1], ARGV[3])
if #users > 0 then
  local now = redis.call('time')
  local due = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000) + tonumber(ARGV[2])
  local args = {}
  for _, u in ipairs(users) do
    args[#args + 1] = due
    args[#args + 1] = ARGV[1] .. ' ' .. u
  end
  redis.call('zadd', KEYS[2], unpack(args))
end
return users
)lua";

// KEYS: llindex, record. ARGV: token, then the users. Each name is back in
// llindex before its record goes.
constexpr std::string_view kPutBackScript = R"lua(
for i = 2, #ARGV do
  redis.call('sadd', KEYS[1], ARGV[i])
  redis.call('zrem', KEYS[2], ARGV[1] .. ' ' .. ARGV[i])
end
return #ARGV - 1
)lua";

// KEYS: record. ARGV: token, due in ms, how many held, the held users, then
// the users whose records go. Returns the held users with no record. Once
// every third of the due time, so a call per held member does; the clearing
// in chunks, as the pop's.
constexpr std::string_view kRenewScript = R"lua(
local now = redis.call('time')
local due = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000) + tonumber(ARGV[2])
local last = 3 + tonumber(ARGV[3])
local gone = {}
for i = 4, last do
  local m = ARGV[1] .. ' ' .. ARGV[i]
  if redis.call('zscore', KEYS[1], m) then
    redis.call('zadd', KEYS[1], due, m)
  else
    gone[#gone + 1] = ARGV[i]
  end
end
local cleared = {}
for i = last + 1, #ARGV do
  cleared[#cleared + 1] = ARGV[1] .. ' ' .. ARGV[i]
  if #cleared == 1000 or i == #ARGV then
    redis.call('zrem', KEYS[1], unpack(cleared))
    cleared = {}
  end
end
return gone
)lua";

// KEYS: record, llindex. ARGV: most records. Returns the users moved.
constexpr std::string_view kRecoverScript = R"lua(
local now = redis.call('time')
local ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local due = redis.call('zrangebyscore', KEYS[1], '-inf', ms, 'LIMIT', 0, ARGV[1])
local users = {}
for _, m in ipairs(due) do
  local space = string.find(m, ' ', 1, true)
  if space then
    users[#users + 1] = string.sub(m, space + 1)
    redis.call('sadd', KEYS[2], users[#users])
  end
  redis.call('zrem', KEYS[1], m)
end
return users
)lua";

enum ScriptId { kPop, kPutBack, kRenew, kRecover };

const std::array<Script, 4>& scripts() {
  static const std::array<Script, 4> table = {
      Script{std::string(kPopScript), sha1Hex(kPopScript)},
      Script{std::string(kPutBackScript), sha1Hex(kPutBackScript)},
      Script{std::string(kRenewScript), sha1Hex(kRenewScript)},
      Script{std::string(kRecoverScript), sha1Hex(kRecoverScript)},
  };
  return table;
}

std::vector<std::string> bySha(ScriptId id, std::vector<std::string> keys,
                               std::vector<std::string> args) {
  std::vector<std::string> cmd = {"evalsha", scripts()[id].sha, std::to_string(keys.size())};
  for (std::string& k : keys) cmd.push_back(std::move(k));
  for (std::string& a : args) cmd.push_back(std::move(a));
  return cmd;
}

std::string dueMillis(Duration due) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due).count();
  return std::to_string(ms > 0 ? ms : 1);
}

void append(std::vector<std::string>* to, const std::vector<std::string>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// The bulk strings of an array reply; the command's error first.
Error textsOf(const RedisResult& r, const char* what, std::vector<std::string>* out) {
  out->clear();
  if (!r.err.ok()) return r.err;
  const redisReply* list = r.reply.get();
  if (list == nullptr) return Error("redis: no reply", kRedisType);
  if (list->type != REDIS_REPLY_ARRAY) return unexpectedReply(what, list->type);
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* e = list->element[i];
    if (e->type != REDIS_REPLY_STRING) return unexpectedReply(what, e->type);
    out->emplace_back(e->str, e->len);
  }
  return Error();
}

}  // namespace

std::string poppedMember(const std::string& token, const std::string& user) {
  return token + " " + user;
}

std::vector<std::string> poppedScriptText(const std::vector<std::string>& cmd) {
  std::vector<std::string> byText = cmd;
  byText[0] = "eval";
  for (const Script& s : scripts()) {
    if (s.sha == cmd[1]) byText[1] = std::string(s.text);
  }
  return byText;
}

RedisResult runPoppedScript(RedisConn& conn, const std::vector<std::string>& cmd) {
  RedisResult r = conn.command(cmd);
  if (!isNoScript(r.err)) return r;
  return conn.command(poppedScriptText(cmd));
}

std::vector<std::string> popBatchCommand(const std::string& token, Duration due, int64_t n,
                                         const std::vector<std::string>& cleared) {
  std::vector<std::string> args = {token, dueMillis(due), std::to_string(n)};
  append(&args, cleared);
  return bySha(kPop, {"llindex", std::string(kPoppedKey)}, std::move(args));
}

Error popBatchReply(const RedisResult& r, std::vector<std::string>* users) {
  users->clear();
  return replyStrings(r, "pop", users);
}

std::vector<std::string> putBackCommand(const std::string& token,
                                        const std::vector<std::string>& users) {
  std::vector<std::string> args = {token};
  append(&args, users);
  return bySha(kPutBack, {"llindex", std::string(kPoppedKey)}, std::move(args));
}

std::vector<std::string> renewRecordsCommand(const std::string& token, Duration due,
                                             const std::vector<std::string>& held,
                                             const std::vector<std::string>& cleared) {
  std::vector<std::string> args = {token, dueMillis(due), std::to_string(held.size())};
  append(&args, held);
  append(&args, cleared);
  return bySha(kRenew, {std::string(kPoppedKey)}, std::move(args));
}

Error renewRecordsReply(const RedisResult& r, std::vector<std::string>* gone) {
  return textsOf(r, "record renew", gone);
}

std::vector<std::string> recoverPoppedCommand(int64_t limit) {
  return bySha(kRecover, {std::string(kPoppedKey), "llindex"}, {std::to_string(limit)});
}

Error recoverPoppedReply(const RedisResult& r, std::vector<std::string>* users) {
  return textsOf(r, "record recover", users);
}

}  // namespace vardek
