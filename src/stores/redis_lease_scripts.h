// The Lua scripts of the per-user lease (redis_lease.h), as data: one
// text per script, the acquire written once with a branch per form. Each
// comment gives the script's keys, arguments and replies. Internal to
// redis_lease.cpp.
#pragma once

#include <string>
#include <string_view>

namespace vardek::lease_scripts {

// KEYS: lease, record. ARGV: token, lifetime in ms, user. Returns 1 held
// (now ours), 0 another token's (the user recorded). A lease that already
// carries our token is ours: the in-process guard lets only one worker of a
// run reach this for a user, so it is a lease whose release did not get
// through, taken up again. Another token's lease records the user with the
// lease's end; a later record of the same user moves that end to what the
// server knows now.
// The acquire of both forms: the lease taken when free, renewed when ours,
// and when another token holds it, the branch of the form, which says so
// to the holder's release and returns 0. The text of each form is the
// head, its branch and the tail, in that order.
constexpr std::string_view kAcquireHead = R"lua(
local held = redis.call('get', KEYS[1])
if held == ARGV[1] then
  redis.call('pexpire', KEYS[1], ARGV[2])
elseif held then
)lua";
constexpr std::string_view kAcquireTail = R"lua(  return 0
else
  redis.call('set', KEYS[1], ARGV[1], 'PX', ARGV[2])
end
return 1
)lua";

// The branch of one server: the user recorded with the lease's end.
constexpr std::string_view kAcquireHeld = R"lua(  local left = redis.call('pttl', KEYS[1])
  if left <= 0 then left = tonumber(ARGV[2]) end
  local now = redis.call('time')
  local ends = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000) + left
  redis.call('zadd', KEYS[2], ends, ARGV[3])
)lua";

// KEYS: lease, llindex, record. ARGV: token, user. Returns 0 dropped, 1
// dropped and put back, -1 another token's. A lease that ran out with nobody
// taking it is released all the same, its record included.
constexpr std::string_view kReleaseScript = R"lua(
local held = redis.call('get', KEYS[1])
if held and held ~= ARGV[1] then return -1 end
if held then redis.call('del', KEYS[1]) end
if redis.call('zscore', KEYS[3], ARGV[2]) then
  redis.call('sadd', KEYS[2], ARGV[2])
  redis.call('zrem', KEYS[3], ARGV[2])
  return 1
end
return 0
)lua";

// KEYS: lease. ARGV: token, lifetime in ms. Returns 1 renewed, 0 not ours.
constexpr std::string_view kRenewScript = R"lua(
if redis.call('get', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('pexpire', KEYS[1], ARGV[2])
return 1
)lua";

// KEYS: record, llindex. ARGV: most names to move. Returns the names moved.
constexpr std::string_view kRecoverScript = R"lua(
local now = redis.call('time')
local ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local due = redis.call('zrangebyscore', KEYS[1], '-inf', ms, 'LIMIT', 0, ARGV[1])
if #due > 0 then
  redis.call('sadd', KEYS[2], unpack(due))
  redis.call('zrem', KEYS[1], unpack(due))
end
return due
)lua";

// The scripts of a cluster, where a script reaches the keys of one slot
// only: the user's (lease and mark, "{<slot tag>}" before the user) or
// llindex's (llindex and the record).
//
// Acquire. KEYS: lease, mark. ARGV: token, lifetime in ms. Returns 1 held,
// 0 another token's: the mark says so to the holder's release, for as long
// as the lease has left and one lifetime more. The record in llindex's slot
// is written before, by the record script.
constexpr std::string_view kClusterAcquireHeld = R"lua(  local left = redis.call('pttl', KEYS[1])
  if left <= 0 then left = 0 end
  redis.call('set', KEYS[2], '1', 'PX', left + tonumber(ARGV[2]))
)lua";

// Record. KEYS: record. ARGV: lifetime in ms, user. The end given is the
// server's time now plus one lifetime, which no lease taken or renewed
// before it outlasts.
constexpr std::string_view kRecordScript = R"lua(
local now = redis.call('time')
local ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
redis.call('zadd', KEYS[1], ms + tonumber(ARGV[1]), ARGV[2])
return 1
)lua";

// Release. KEYS: lease, mark. ARGV: token. Returns 0 dropped, 2 dropped and
// the name owed to llindex (the mark was there, and is gone), -1 another
// token's.
constexpr std::string_view kClusterReleaseScript = R"lua(
local held = redis.call('get', KEYS[1])
if held and held ~= ARGV[1] then return -1 end
if held then redis.call('del', KEYS[1]) end
if redis.call('del', KEYS[2]) == 1 then return 2 end
return 0
)lua";

// The acquire's text with the branch of a form.
inline std::string acquireScript(std::string_view whenHeld) {
  std::string text(kAcquireHead);
  text += whenHeld;
  text += kAcquireTail;
  return text;
}

}  // namespace vardek::lease_scripts
