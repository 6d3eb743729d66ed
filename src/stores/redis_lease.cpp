#include "stores/redis_lease.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>

#include "stores/redis_lease_scripts.h"
#include "stores/redis_script.h"
#include "stores/redis_slot.h"

namespace vardek {
namespace {

using namespace lease_scripts;

Script script(std::string text) {
  std::string sha = sha1Hex(text);
  return Script{std::move(text), std::move(sha)};
}

enum ScriptId { kAcquire, kRelease, kRenew, kRecover, kClusterAcquire, kRecord, kClusterRelease };

const std::array<Script, 7>& scripts() {
  static const std::array<Script, 7> table = {
      script(acquireScript(kAcquireHeld)),        script(std::string(kReleaseScript)),
      script(std::string(kRenewScript)),          script(std::string(kRecoverScript)),
      script(acquireScript(kClusterAcquireHeld)), script(std::string(kRecordScript)),
      script(std::string(kClusterReleaseScript)),
  };
  return table;
}

// EVALSHA <digest> <number of keys> <keys...> <args...>
std::vector<std::string> bySha(ScriptId id, std::vector<std::string> keysThenArgs, int keys) {
  std::vector<std::string> cmd = {"evalsha", scripts()[id].sha, std::to_string(keys)};
  for (std::string& a : keysThenArgs) cmd.push_back(std::move(a));
  return cmd;
}

// "{<slot tag>}" of user's slot, in a cluster; nothing otherwise.
std::string slotPart(const std::string& user, bool cluster) {
  return cluster ? "{" + slotTag(keySlot(user)) + "}" : "";
}

std::string leaseKey(const std::string& user, bool cluster = false) {
  return std::string(kLeasePrefix) + slotPart(user, cluster) + user;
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

// The bulk strings of an array reply.
Error textsOf(const redisReply* list, const char* what, std::vector<std::string>* out) {
  if (list == nullptr) return Error("redis: no reply", kRedisType);
  if (list->type != REDIS_REPLY_ARRAY) return typeError(what, list);
  std::vector<std::string> texts;
  texts.reserve(list->elements);
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* e = list->element[i];
    if (e->type != REDIS_REPLY_STRING) return typeError(what, e);
    texts.emplace_back(e->str, e->len);
  }
  *out = std::move(texts);
  return Error();
}

// A command and the reads behind it in one write, and their replies.
Error sendWithReads(RedisConn& conn, const std::vector<std::string>& first,
                    const std::vector<std::string>& read,
                    const std::vector<std::vector<std::string>>& also, RedisResult* firstReply,
                    LeasedRead* out) {
  Error e = conn.queue(first);
  if (e.ok()) e = conn.queue(read);
  for (const std::vector<std::string>& cmd : also) {
    if (e.ok()) e = conn.queue(cmd);
  }
  if (e.ok()) e = conn.flush();
  if (!e.ok()) return e;
  *firstReply = conn.nextReply();
  out->read = conn.nextReply();
  out->also.clear();
  for (size_t i = 0; i < also.size(); ++i) out->also.push_back(conn.nextReply());
  return Error();
}

}  // namespace

std::string leaseKeyOf(const std::string& user, bool cluster) {
  return leaseKey(user, cluster);
}

std::string leaseMarkKey(const std::string& user) {
  return std::string(kMarkPrefix) + slotPart(user, true) + user;
}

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

bool isNoScript(const Error& e) {
  return !e.ok() && e.code() == kRedisServer && e.message().starts_with("NOSCRIPT");
}

std::vector<std::string> leaseScriptText(const std::vector<std::string>& cmd) {
  std::vector<std::string> byText = cmd;
  byText[0] = "eval";
  for (const Script& s : scripts()) {
    if (s.sha == cmd[1]) byText[1] = std::string(s.text);
  }
  return byText;
}

RedisResult runLeaseScript(RedisConn& conn, const std::vector<std::string>& cmd) {
  RedisResult r = conn.command(cmd);
  if (!isNoScript(r.err)) return r;
  return conn.command(leaseScriptText(cmd));
}

std::vector<std::string> leaseAcquireCommand(const std::string& user, const std::string& token,
                                             const std::string& millis) {
  return bySha(kAcquire, {leaseKey(user), std::string(kAgainKey), token, millis, user}, 2);
}

Error leaseAcquireReply(const RedisResult& r, bool* held) {
  long long n = 0;
  *held = false;
  if (Error e = integerOf(r, "lease acquire", &n); !e.ok()) return e;
  *held = n == 1;
  return Error();
}

namespace {

// The acquire's script and the read behind it, once more by text when the
// server does not know the script.
Error scriptThenRead(RedisConn& conn, const std::vector<std::string>& acquire,
                     const std::vector<std::string>& read,
                     const std::vector<std::vector<std::string>>& also, LeasedRead* out) {
  RedisResult got;
  if (Error e = sendWithReads(conn, acquire, read, also, &got, out); !e.ok()) return e;
  if (isNoScript(got.err)) {
    if (Error e = sendWithReads(conn, leaseScriptText(acquire), read, also, &got, out); !e.ok()) {
      return e;
    }
  }
  return leaseAcquireReply(got, &out->held);
}

// In a cluster the record goes first, to llindex's node: a copy that dies
// after it leaves the user owed, never lost, and an acquire that then finds
// the lease free or ours leaves a record that only puts the name back once
// more when it comes due.
Error clusterAcquire(RedisConn& conn, const std::string& user, const std::string& token,
                     const std::string& millis, const std::vector<std::string>& read,
                     const std::vector<std::vector<std::string>>& also, LeasedRead* out) {
  const std::vector<std::string> record = bySha(kRecord, {std::string(kAgainKey), millis, user}, 1);
  long long n = 0;
  if (Error e = integerOf(runLeaseScript(conn, record), "lease record", &n); !e.ok()) return e;
  const std::vector<std::string> acquire =
      bySha(kClusterAcquire, {leaseKey(user, true), leaseMarkKey(user), token, millis}, 2);
  return scriptThenRead(conn, acquire, read, also, out);
}

}  // namespace

Error leaseAcquireAndRead(RedisConn& conn, const std::string& user, const std::string& token,
                          const std::string& millis, const std::vector<std::string>& read,
                          LeasedRead* out, const std::vector<std::vector<std::string>>& also) {
  *out = LeasedRead{};
  RedisResult got;
  const bool cluster = conn.slotBound();
  const std::vector<std::string> take = {"set", leaseKey(user, cluster), token, "NX", "PX", millis};
  if (Error e = sendWithReads(conn, take, read, also, &got, out); !e.ok()) return e;
  std::string taken;
  const Error took = replyText(got, &taken);
  if (took.ok() && taken == "OK") {
    out->held = true;
    return Error();
  }
  if (!isNilError(took)) return took.ok() ? unexpectedReply("set", got.reply.get()->type) : took;
  if (cluster) return clusterAcquire(conn, user, token, millis, read, also, out);
  return scriptThenRead(conn, leaseAcquireCommand(user, token, millis), read, also, out);
}

std::vector<std::string> leaseReleaseCommand(const RedisConn& link, const std::string& user,
                                             const std::string& token) {
  if (link.slotBound()) {
    return bySha(kClusterRelease, {leaseKey(user, true), leaseMarkKey(user), token}, 2);
  }
  return bySha(kRelease, {leaseKey(user), "llindex", std::string(kAgainKey), token, user}, 3);
}

std::vector<std::vector<std::string>> leasePutBackCommands(const std::string& user) {
  return {{"sadd", "llindex", user}, {"zrem", std::string(kAgainKey), user}};
}

Error leaseReleaseReply(const RedisResult& r, LeaseReleased* out) {
  long long n = 0;
  if (Error e = integerOf(r, "lease release", &n); !e.ok()) return e;
  *out = n < 0    ? LeaseReleased::NotOurs
         : n == 1 ? LeaseReleased::ReAdded
         : n == 2 ? LeaseReleased::PutBack
                  : LeaseReleased::Dropped;
  return Error();
}

std::vector<std::string> leaseRenewCommand(const RedisConn& link, const std::string& user,
                                           const std::string& token, const std::string& millis) {
  return bySha(kRenew, {leaseKey(user, link.slotBound()), token, millis}, 1);
}

Error leaseRenewReply(const RedisResult& r, bool* ours) {
  long long n = 0;
  if (Error e = integerOf(r, "lease renew", &n); !e.ok()) return e;
  *ours = n == 1;
  return Error();
}

std::vector<std::string> leaseRecoverCommand(int64_t limit) {
  return bySha(kRecover, {std::string(kAgainKey), "llindex", std::to_string(limit)}, 2);
}

Error leaseRecoverReply(const RedisResult& r, std::vector<std::string>* users) {
  users->clear();
  if (!r.err.ok()) return r.err;
  return textsOf(r.reply.get(), "lease recover", users);
}

}  // namespace vardek
