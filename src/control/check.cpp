#include "control/check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/address.h"
#include "base/logger.h"
#include "base/quote.h"
#include "control/options.h"
#include "control/status.h"
#include "report/influxdb.h"
#include "report/xymon.h"
#include "stores/dbs.h"
#include "stores/redis_lease.h"

namespace vardek {
namespace {

// One target's line: "<what> <address>: <found>".
void report(std::string_view what, std::string_view address, std::string_view found) {
  writeOut(fmt::format("{} {}: {}\n", what, address, found));
}

// The commands a run sends, with a user's key in place of <user> and an
// entry in place of <entry>, as ACL DRYRUN takes them. With leases, the
// scripts' call (with the keys it declares) and the commands the scripts run
// on the lease keys: the server checks those inside a script too.
std::vector<std::vector<std::string>> runCommands(const std::string& user, bool lease) {
  std::vector<std::vector<std::string>> cmds = {{"spop", "llindex"},
                                                {"lrange", user, "1", "-1"},
                                                {"lrem", user, "1", "entry"},
                                                {"sadd", "llindex", user},
                                                {"expire", user, "1"}};
  if (!lease) return cmds;
  const std::string held = std::string(kLeasePrefix) + user;
  const std::string again(kAgainKey);
  cmds.push_back({"evalsha", std::string(40, '0'), "3", held, user, again});
  cmds.push_back({"eval", "return 1", "3", held, user, again});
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

// Asks the server whether the address's user may send what a run sends. The
// result is the text after "ok" on the line, or the refusal in *denied.
std::string dryRun(RedisConn* conn, const std::string& address, std::string* denied) {
  RedisAddress parsed;
  parseRedisAddress(address, &parsed);
  const std::string aclUser = parsed.user.empty() ? "default" : parsed.user;
  // A real member gives the ACL's key patterns a key of the kind a run uses;
  // SRANDMEMBER reads it and leaves it in place.
  std::string user;
  if (!replyText(conn->command({"srandmember", "llindex"}), &user).ok() || user.empty()) {
    user = "user@example.org";
  }
  for (const auto& cmd : runCommands(user, opts.Lease > Duration::zero())) {
    std::vector<std::string> args = {"acl", "dryrun", aclUser};
    args.insert(args.end(), cmd.begin(), cmd.end());
    std::string answer;
    if (Error e = replyText(conn->command(args), &answer); !e.ok()) {
      // Older servers know no DRYRUN, and a user without @admin may not ask.
      return fmt::format(", commands not checked ({})", escaped(e.message()));
    }
    if (answer != "OK") {
      *denied = answer;
      return {};
    }
  }
  return ", commands allowed";
}

// Dials as the pool does (AUTH, SELECT), reads the size of llindex and checks
// the run's commands. False when Redis cannot be used.
bool checkRedis() {
  const std::string shown = maskedAddress(dbs.RedisUri);
  RedisPool pool(dbs.RedisUri);
  std::unique_ptr<RedisConn> conn = pool.borrow();
  int64_t users = 0;
  if (Error e = replyInteger(conn->command({"scard", "llindex"}), &users); !e.ok()) {
    report("redis", shown, escaped(maskedText(e.message(), dbs.RedisUri)));
    return false;
  }
  std::string denied;
  const std::string commands = dryRun(conn.get(), dbs.RedisUri, &denied);
  conn->release();
  pool.close();
  if (!denied.empty()) {
    report("redis", shown, "a run's command is refused: " + escaped(denied));
    return false;
  }
  report("redis", shown,
         fmt::format("ok, llindex holds {} user{}{}", users, users == 1 ? "" : "s", commands));
  return true;
}

bool checkMongo() {
  const std::string shown = maskedAddress(dbs.MongoUri);
  std::shared_ptr<MongoHandle> handle;
  if (Error e = MongoHandle::dial(dbs.MongoUri, &handle); !e.ok()) {
    report("mongodb", shown, escaped(e.message()));
    return false;
  }
  report("mongodb", shown,
         fmt::format("ok, database {}", chooseDatabase(dbs.Database, handle->addressDatabase())));
  handle->close();
  return true;
}

bool checkFile(std::string_view what, const std::string& path, RunFile kind) {
  if (std::string why = unwritable(path, kind); !why.empty()) {
    report(what, path, why);
    return false;
  }
  report(what, path, "ok, writable");
  return true;
}

}  // namespace

std::string unwritable(const std::string& path, RunFile kind) {
  struct stat st {};
  const int found = kind == RunFile::Log ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link, not followed";
    if (kind == RunFile::Log && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
      return "not a regular file or character device";
    }
    if (kind == RunFile::Pid && !S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::string folder = dirOf(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("cannot be made in {}: {}", folder, std::strerror(errno));
  }
  return {};
}

int runCheck() {
  // Every target is tried, so that one check names every fault at once.
  const bool log = checkFile("log", opts.LogFile, RunFile::Log);
  const bool pidFile = checkFile("pidfile", opts.Pidfile, RunFile::Pid);
  const bool mongo = checkMongo();
  const bool redis = checkRedis();
  bool reports = true;
  if (!opts.Xymon.empty()) {
    const Error e = checkXymon(opts.Xymon);
    report("xymon", maskedAddress(opts.Xymon), !e.ok() ? escaped(e.message()) : "ok");
    reports = reports && e.ok();
  }
  if (!opts.Influxdb.empty()) {
    const Error e = checkInflux(opts.Influxdb);
    report("influxdb", maskedInfluxAddress(opts.Influxdb),
           !e.ok() ? e.message() : fmt::format("ok, database {} exists", statsDatabase()));
    reports = reports && e.ok();
  }
  if (!log) return status::kLogFile;
  if (!pidFile) return status::kPidFile;
  if (!mongo) return status::kMongoConnect;
  if (!redis) return status::kRedisFailed;
  return reports ? status::kOk : status::kCheckReports;
}

}  // namespace vardek
