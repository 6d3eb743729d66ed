// The catalogue of a run's Redis commands and the rights they need
// (redis_rights.h).
#include "control/redis_rights.h"

#include "stores/redis_lease.h"
#include "stores/redis_popped.h"

namespace vardek {
namespace {

// With -once: the read of the user's record, and the deletion script with
// the commands it runs on the list and the record (stores/redis_once.h).
std::vector<std::vector<std::string>> onceCommands(const UserKeys& keys) {
  const std::string& record = keys.once;
  const std::string& list = keys.list;
  return {{"hgetall", record},
          {"eval", "return 1", "2", list, record},
          {"llen", list},
          {"exists", record},
          {"hmget", record, "digest"},
          {"hset", record, "digest", "1"},
          {"hkeys", record},
          {"hdel", record, "digest"},
          {"del", record},
          {"expire", record, "1"}};
}

}  // namespace

// The commands a run sends for user, on its keys, with an entry in place of
// <entry>, as ACL DRYRUN takes them; PING tests a pooled connection before
// it is reused; on a cluster, the slot map and ASKING before a command sent
// on after an ASK. The scripts of the popped users' records (their call,
// with the keys they declare, and the commands they run: the server checks
// those inside a script too), and with leases the same of the lease's
// scripts; with -once, onceCommands. Every key of keys is named by one of
// them at least.
std::vector<std::vector<std::string>> runCommands(const UserKeys& keys, const std::string& user,
                                                  const KeyForm& form) {
  const bool lease = form.lease;
  const bool cluster = form.cluster;
  const std::string& list = keys.list;
  const std::string popped(kPoppedKey);
  std::vector<std::vector<std::string>> cmds = {
      {"spop", "llindex", "1"},
      {"lrange", list, "1", "-1"},
      {"lrem", list, "1", "entry"},
      {"sadd", "llindex", user},
      {"expire", list, "1"},
      {"ping"},
      {"evalsha", std::string(40, '0'), "2", "llindex", popped},
      {"eval", "return 1", "2", "llindex", popped},
      {"time"},
      {"zadd", popped, "1", "token " + user},
      {"zscore", popped, "token " + user},
      {"zrem", popped, "token " + user},
      {"zrangebyscore", popped, "-inf", "1", "LIMIT", "0", "1"}};
  if (cluster) cmds.insert(cmds.end(), {{"cluster", "slots"}, {"asking"}});
  if (form.once) {
    const auto record = onceCommands(keys);
    cmds.insert(cmds.end(), record.begin(), record.end());
  }
  if (!lease) return cmds;
  const std::string& held = keys.lease;
  const std::string again(kAgainKey);
  if (cluster) {
    const std::string& mark = keys.mark;
    cmds.push_back({"evalsha", std::string(40, '0'), "2", held, mark});
    cmds.push_back({"eval", "return 1", "1", again});
    cmds.push_back({"set", mark, "1", "PX", "10000"});
    cmds.push_back({"del", mark});
  } else {
    cmds.push_back({"evalsha", std::string(40, '0'), "3", held, list, again});
    cmds.push_back({"eval", "return 1", "3", held, list, again});
  }
  cmds.push_back({"get", held});
  cmds.push_back({"set", held, "token", "PX", "10000"});
  cmds.push_back({"pttl", held});
  cmds.push_back({"pexpire", held, "10000"});
  cmds.push_back({"del", held});
  cmds.push_back({"time"});
  cmds.push_back({"zadd", again, "1", user});
  cmds.push_back({"zscore", again, user});
  cmds.push_back({"zrem", again, user});
  cmds.push_back({"zrangebyscore", again, "-inf", "1", "LIMIT", "0", "1"});
  return cmds;
}

// The right a command needs, in ACL form without its "+".
std::string rightOf(const std::vector<std::string>& cmd) {
  return cmd[0] == "cluster" ? "cluster|" + cmd[1] : cmd[0];
}

std::string runRights(const RedisAddress& parsed, const KeyForm& form) {
  const auto plain = runCommands(userKeysOf("u", KeyForm{}), "u", KeyForm{});
  const auto all = runCommands(userKeysOf("u", form), "u", form);
  std::string rights;
  for (const auto& cmd : plain) rights += " +" + cmd[0];
  // The progress line and the metrics file's backlog read the size of llindex.
  rights += " +scard";
  if (parsed.db >= 0) rights += " +select";
  if (!parsed.sentinels.empty()) rights += " +role +wait";
  for (size_t i = plain.size(); i < all.size(); ++i) {
    const std::string right = " +" + rightOf(all[i]);
    if ((rights + " ").find(right + " ") == std::string::npos) rights += right;
  }
  return rights.substr(1);
}

}  // namespace vardek
