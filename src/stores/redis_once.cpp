#include "stores/redis_once.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "stores/redis_slot.h"

namespace vardek {
namespace {

// KEYS: the list, the record. ARGV: the list's expiry in seconds, the scan
// limit, then for each text: the text, its copies to delete, its digest, the
// number of its next copy ('0': no field). Returns the elements deleted.
// Every copy is deleted before the record is written, all in one step, so
// no reader sees the one without the other. A script's writes before an
// error stay, so what could fail midway is refused before the first write:
// a right the user lacks (NOPERM, as the server words its own refusal), and
// a server out of memory (the flags line makes the server refuse the whole
// script then, not its first write that needs memory).
constexpr std::string_view kDeleteScript = R"lua(#!lua
local uses = {{'lrem', KEYS[1], '1', 'e'}, {'llen', KEYS[1]}, {'lrange', KEYS[1], '0', '-1'},
  {'exists', KEYS[2]}, {'hmget', KEYS[2], 'f'}, {'hset', KEYS[2], 'f', '1'}, {'hkeys', KEYS[2]},
  {'hdel', KEYS[2], 'f'}, {'del', KEYS[2]}, {'expire', KEYS[2], '1'}}
for _, c in ipairs(uses) do
  if not redis.acl_check_cmd(unpack(c)) then
    return redis.error_reply('NOPERM this user has no permissions to run the \'' .. c[1] ..
      '\' command')
  end
end
local removed = 0
local numbered = {}
for i = 3, #ARGV, 4 do
  removed = removed + redis.call('lrem', KEYS[1], ARGV[i + 1], ARGV[i])
  if ARGV[i + 3] ~= '0' then numbered[#numbered + 1] = i end
end
-- The fields of the texts at (places in ARGV) raised to their numbers where
-- missing or lower, a read and a write per 1000 fields.
local function raise(at)
  for from = 1, #at, 1000 do
    local to = math.min(#at, from + 999)
    local fields = {}
    for k = from, to do fields[#fields + 1] = ARGV[at[k] + 2] end
    local held = redis.call('hmget', KEYS[2], unpack(fields))
    local set = {}
    for k = from, to do
      local h, i = held[k - from + 1], at[k]
      if not h or tonumber(h) < tonumber(ARGV[i + 3]) then
        set[#set + 1] = ARGV[i + 2]
        set[#set + 1] = ARGV[i + 3]
      end
    end
    if #set > 0 then redis.call('hset', KEYS[2], unpack(set)) end
  end
end
local left = redis.call('llen', KEYS[1])
if left == 0 then
  redis.call('del', KEYS[2])
  return removed
end
local recorded = redis.call('exists', KEYS[2]) == 1
if left > tonumber(ARGV[2]) then
  raise(numbered)
elseif recorded or #numbered > 0 then
  local present = {}
  for _, e in ipairs(redis.call('lrange', KEYS[1], 0, -1)) do
    present[string.sub(redis.sha1hex(e), 1, 16)] = true
  end
  if recorded then
    local gone = {}
    for _, f in ipairs(redis.call('hkeys', KEYS[2])) do
      if not present[f] then gone[#gone + 1] = f end
    end
    for from = 1, #gone, 1000 do
      redis.call('hdel', KEYS[2], unpack(gone, from, math.min(#gone, from + 999)))
    end
  end
  local kept = {}
  for _, i in ipairs(numbered) do
    if present[ARGV[i + 2]] then kept[#kept + 1] = i end
  end
  raise(kept)
end
if redis.call('exists', KEYS[2]) == 1 then redis.call('expire', KEYS[2], ARGV[1]) end
return removed
)lua";

// "{<slot tag>}" of user's slot, in a cluster; nothing otherwise.
std::string slotPart(const std::string& user, bool cluster) {
  return cluster ? "{" + slotTag(keySlot(user)) + "}" : "";
}

}  // namespace

std::string onceRecordKey(const std::string& user, bool cluster) {
  return std::string(kOncePrefix) + slotPart(user, cluster) + user;
}

std::string onceDigest(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 15];
  }
  return hex;
}

std::vector<std::string> onceReadCommand(const RedisConn& link, const std::string& user) {
  return {"hgetall", onceRecordKey(user, link.slotBound())};
}

Error onceRecordReply(const RedisResult& r, std::unordered_map<std::string, uint32_t>* out) {
  out->clear();
  std::vector<std::string> items;
  if (Error e = replyStrings(r, "hgetall", &items); !e.ok()) return e;
  if (items.size() % 2 != 0) return Error("hgetall: odd number of elements", kRedisType);
  for (size_t i = 0; i < items.size(); i += 2) {
    const std::string& v = items[i + 1];
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) {
      return Error("hgetall: not a count: " + v, kRedisType);
    }
    const uint64_t n = std::stoull(v);
    if (n > UINT32_MAX) return Error("hgetall: not a count: " + v, kRedisType);
    (*out)[items[i]] = static_cast<uint32_t>(n);
  }
  return Error();
}

std::vector<std::string> onceDeleteCommand(const RedisConn& link, const std::string& user,
                                           const std::string& ttl,
                                           const std::vector<OnceDeletion>& deletions) {
  std::vector<std::string> cmd = {
      "eval", std::string(kDeleteScript),    "2", user, onceRecordKey(user, link.slotBound()),
      ttl,    std::to_string(kOnceScanLimit)};
  cmd.reserve(cmd.size() + 4 * deletions.size());
  for (const OnceDeletion& d : deletions) {
    cmd.push_back(d.text);
    cmd.push_back(std::to_string(d.copies));
    cmd.push_back(onceDigest(d.text));
    cmd.push_back(std::to_string(d.next));
  }
  return cmd;
}

bool isOnceDelete(const std::vector<std::string>& cmd) {
  return cmd.size() >= 2 && cmd[0] == "eval" && cmd[1] == kDeleteScript;
}

}  // namespace vardek
