#include "control/check.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/address.h"
#include "base/logger.h"
#include "base/quote.h"
#include "control/dbs.h"
#include "control/defaults.h"
#include "control/options.h"
#include "control/redis_rights.h"
#include "control/resources.h"
#include "control/status.h"
#include "report/influxdb.h"
#include "report/metrics.h"
#include "report/xymon.h"
#include "stores/redis_keys.h"
#include "stores/redis_lease.h"
#include "stores/redis_once.h"
#include "stores/redis_popped.h"

namespace vardek {
namespace {

// The owner's name of path's folder when root runs in a folder that another
// user owns; none otherwise.
std::optional<std::string> foreignOwner(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string dir = dirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  const passwd* pw = ::getpwuid(st.st_uid);
  return pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
}

// The check of one configuration: every step reads the options and the
// endpoints it was made with, and the Redis address parsed once.
class Checker {
 public:
  Checker(const Options& o, const Dbs& d) : opts(o), dbs(d) {
    redisParsed = parseRedisAddress(dbs.RedisUri, &redis);
  }

  // One target's line: "<what> <address>: <found>".
  void report(std::string_view what, std::string_view address, std::string_view found) {
    writeOut(fmt::format("{} {}: {}\n", what, address, found));
  }

  // What ACL DRYRUN said of a run's commands: all allowed, one refused (its
  // answer in denied), not asked (the server's refusal in unchecked), or the
  // connection failed while asking (in lost). Asked with no real user's keys,
  // why the key patterns of the users' keys are not verified (in keys).
  struct DryRun {
    std::optional<std::string> denied = std::nullopt;
    std::optional<std::string> unchecked = std::nullopt;
    std::optional<std::string> lost = std::nullopt;
    std::optional<std::string> keys = std::nullopt;
  };

  // The user whose keys the run's commands are asked about: a real member of
  // llindex, so that the ACL's key patterns meet every key a run touches for
  // a user (redis_keys.h); SRANDMEMBER reads it and leaves it in place. With
  // none to be had (an empty llindex, SRANDMEMBER refused) the commands are
  // asked about llindex in place of each user key, a key every run needs: the
  // rights to the commands are verified, the patterns of the users' keys are
  // not (why in keysUnverified).
  struct Sample {
    std::string user;
    UserKeys keys;
    std::optional<std::string> keysUnverified;
  };

  // The sample into *s; the error only when the connection failed.
  Error sampleOf(RedisConn* conn, KeyForm form, Sample* s) {
    const Error e = replyText(conn->command({"srandmember", "llindex"}), &s->user);
    if (e.ok()) {
      s->keys = userKeysOf(s->user, form);
      return Error();
    }
    if (isConnectionError(e)) return e;
    s->keysUnverified =
        isNilError(e) ? "no user in llindex to try them with" : "SRANDMEMBER: " + e.message();
    s->user = "llindex";
    s->keys = userKeysOf(s->user, form).replacedBy("llindex");
    return Error();
  }

  // The form of the address's keys and the run's options.
  KeyForm keyForm() const {
    return KeyForm{redis.cluster, opts.Lease > Duration::zero(), opts.Once};
  }

  // Asks the server whether the address's user may send what a run sends.
  DryRun dryRun(RedisConn* conn, const Sample& sample) {
    const RedisAddress& parsed = redis;
    const std::string aclUser = parsed.user.empty() ? "default" : parsed.user;
    const KeyForm form = keyForm();
    auto cmds = runCommands(sample.keys, sample.user, form);
    // A sentinel address asks every master it dials for its ROLE, and waits
    // for the master's replicas to confirm the writes.
    if (!parsed.sentinels.empty()) cmds.insert(cmds.end(), {{"role"}, {"wait", "1", "0"}});
    for (const auto& cmd : cmds) {
      std::vector<std::string> args = {"acl", "dryrun", aclUser};
      args.insert(args.end(), cmd.begin(), cmd.end());
      std::string answer;
      if (Error e = replyText(conn->command(args), &answer); !e.ok()) {
        // Older servers know no DRYRUN, and a least-privilege user may not ask.
        if (isConnectionError(e)) return DryRun{.lost = e.message()};
        return DryRun{.unchecked = e.message()};
      }
      if (answer != "OK") return DryRun{.denied = answer};
    }
    return {};
  }

  // A cluster's masters, each with its slots and its own answer about the
  // user's rights (a cluster's nodes keep their ACLs apart); the first node's
  // refusal or failure stands for the whole, and so do slots no master serves.
  DryRun checkNodes(RedisPool& pool, const std::vector<RedisClusterMaster>& masters,
                    const Sample& sample) {
    DryRun all;
    int64_t slots = 0;
    for (const RedisClusterMaster& m : masters) {
      std::unique_ptr<RedisConn> conn = pool.borrowNode(m.hostPort);
      const DryRun asked = dryRun(conn.get(), sample);
      const std::string found = asked.denied ? "a run's command is refused: " + *asked.denied
                                : asked.lost ? *asked.lost
                                : asked.unchecked
                                    ? "rights not verified (ACL DRYRUN: " + *asked.unchecked + ")"
                                    : "commands allowed";
      report("redis node", m.hostPort, fmt::format("slots {}, {}", m.slots, escaped(found)));
      if (!all.denied) all.denied = asked.denied;
      if (!all.lost) all.lost = asked.lost;
      if (!all.unchecked) all.unchecked = asked.unchecked;
      slots += m.count;
    }
    report("redis cluster", maskedAddress(dbs.RedisUri),
           fmt::format("{} masters, {} of 16384 slots served", masters.size(), slots));
    if (slots < 16384 && !all.lost) {
      all.lost = fmt::format("only {} of 16384 slots served", slots);
    }
    return all;
  }

  // The rights asked of the one server, or of every master of a cluster.
  DryRun askRights(RedisPool& pool, RedisConn* conn) {
    Sample sample;
    if (Error e = sampleOf(conn, keyForm(), &sample); !e.ok()) {
      return DryRun{.lost = e.message()};
    }
    const std::vector<RedisClusterMaster> masters = pool.clusterMasters();
    DryRun asked = masters.empty() ? dryRun(conn, sample) : checkNodes(pool, masters, sample);
    asked.keys = sample.keysUnverified;
    return asked;
  }

  // How the check of Redis ended.
  enum class RedisCheck { Usable, Unverified, Unusable };

  // The line of what the rights' check found, the server usable; held says
  // what it holds.
  RedisCheck reportRights(const std::string& shown, const std::string& held, const DryRun& asked) {
    if (asked.denied) {
      report("redis", shown, "a run's command is refused: " + escaped(*asked.denied));
      return RedisCheck::Unusable;
    }
    if (asked.lost) {
      report("redis", shown, escaped(maskedText(*asked.lost, dbs.RedisUri)));
      return RedisCheck::Unusable;
    }
    if (asked.unchecked) {
      // Never an "ok": a run may still fail on a command the user may not send.
      report(
          "redis", shown,
          fmt::format("usable as far as checked, {}; rights not verified (ACL DRYRUN: {}); a run "
                      "needs {}",
                      held, escaped(*asked.unchecked), rights()));
      return RedisCheck::Unverified;
    }
    if (asked.keys) {
      // Nor for keys not asked about: a run may fail on a user key it may not touch.
      report(
          "redis", shown,
          fmt::format("usable as far as checked, {}, commands allowed; key patterns not verified "
                      "({})",
                      held, escaped(maskedText(*asked.keys, dbs.RedisUri))));
      return RedisCheck::Unverified;
    }
    report("redis", shown, fmt::format("ok, {}, commands allowed", held));
    return RedisCheck::Usable;
  }

  // Dials as the pool does (AUTH, SELECT), reads the size of llindex and checks
  // the run's commands.
  RedisCheck checkRedis() {
    const std::string shown = maskedAddress(dbs.RedisUri);
    if (!redisParsed.ok()) {
      report("redis", shown, escaped(maskedText(redisParsed.message(), dbs.RedisUri)));
      return RedisCheck::Unusable;
    }
    const std::shared_ptr<RedisPool> made = dbs.redisPool();
    RedisPool& pool = *made;
    std::unique_ptr<RedisConn> conn = pool.borrow();
    int64_t users = 0;
    if (Error e = replyInteger(conn->command({"scard", "llindex"}), &users); !e.ok()) {
      report("redis", shown, escaped(maskedText(e.message(), dbs.RedisUri)));
      return RedisCheck::Unusable;
    }
    // Through sentinels: the master they named, which the rest is asked of.
    const std::string master = redis.sentinels.empty() ? "" : "master " + conn->server() + ", ";
    // Over TLS: the protocol and the peer as verified.
    const std::string tls = conn->tlsSession().empty() ? "" : conn->tlsSession() + ", ";
    const DryRun asked = askRights(pool, conn.get());
    conn->release();
    pool.close();
    const std::string held =
        fmt::format("{}{}llindex holds {} user{}", tls, master, users, users == 1 ? "" : "s");
    return reportRights(shown, held, asked);
  }

  bool checkMongo() {
    const std::string shown = maskedAddress(dbs.MongoUri);
    std::shared_ptr<MongoHandle> handle;
    if (Error e = MongoHandle::dial(dbs.MongoUri, &handle, dbs.MongoDialLimitMs); !e.ok()) {
      report("mongodb", shown, escaped(e.message()));
      return false;
    }
    report("mongodb", shown,
           fmt::format("ok, database {}", chooseDatabase(dbs.Database, handle->addressDatabase())));
    handle->close();
    return true;
  }

  bool checkFile(std::string_view what, const std::string& path, RunFile kind) {
    if (Error why = unwritable(path, kind); !why.ok()) {
      report(what, path, why.message());
      return false;
    }
    report(what, path, "ok, writable");
    return true;
  }

  // The log as a run opens it: refused first to root in another user's
  // folders.
  bool checkLog(int argc, char** argv) {
    if (Error why = foreignRootRefusal(opts, argc, argv); !why.ok()) {
      report("log", opts.LogFile, why.message());
      return false;
    }
    return checkFile("log", opts.LogFile, RunFile::Log);
  }

  // The metrics folder takes the temporary file a run's end writes there. A
  // name node_exporter's textfile collector skips is no failure, but said.
  bool checkMetrics() {
    if (opts.Metrics.empty()) return true;
    const Error e = probeMetricsFile(opts.Metrics);
    report("metrics", opts.Metrics, !e.ok() ? escaped(e.message()) : "ok, writable");
    if (!opts.Metrics.ends_with(".prom")) {
      report("metrics", opts.Metrics,
             "warning: node_exporter's textfile collector reads only names ending in .prom");
    }
    return e.ok();
  }

  // The report targets: a run goes on without them, a check does not pass them.
  bool checkReports() {
    bool usable = true;
    if (!opts.Xymon.empty()) {
      const Error e = checkXymon(opts.Xymon);
      report("xymon", maskedAddress(opts.Xymon), !e.ok() ? escaped(e.message()) : "ok");
      usable = usable && e.ok();
    }
    if (!opts.Influxdb.empty()) {
      const Error e = checkInflux(opts.Influxdb);
      report("influxdb", maskedInfluxAddress(opts.Influxdb),
             !e.ok() ? e.message() : fmt::format("ok, database {} exists", statsDatabase()));
      usable = usable && e.ok();
    }
    return checkMetrics() && usable;
  }

  // The rights a run needs, as redis_rights.h lists them.
  std::string rights() { return runRights(redis, keyForm()); }

  // The whole check, as runCheck runs it.
  int run(int argc, char** argv) {
    // A -c beyond the open-file limit ends a run before anything is opened,
    // like a refused argument; so it ends the check.
    if (Error refusal = fileLimitRefusal(opts.Concurrent, raiseFileLimit()); !refusal.ok()) {
      writeErr(refusal.message());
      return status::kUsage;
    }
    // Every target is tried, so that one check names every fault at once.
    const bool log = checkLog(argc, argv);
    const bool pidFile = checkFile("pidfile", opts.Pidfile, RunFile::Pid);
    const bool mongo = checkMongo();
    const RedisCheck redisFound = checkRedis();
    const bool reports = checkReports();
    if (!log) return status::kLogFile;
    if (!pidFile) return status::kPidFile;
    if (!mongo) return status::kMongoConnect;
    if (redisFound == RedisCheck::Unusable) return status::kRedisFailed;
    if (!reports) return status::kCheckReports;
    if (redisFound == RedisCheck::Unverified) return status::kCheckUnverified;
    return status::kOk;
  }

 private:
  const Options& opts;
  const Dbs& dbs;
  // The Redis address as parsed, and the parse's error (a malformed
  // address is the one thing the check says of Redis then).
  RedisAddress redis;
  Error redisParsed;
};

}  // namespace

Error unwritable(const std::string& path, RunFile kind) {
  struct stat st {};
  const int found = kind == RunFile::Log ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found == 0) {
    if (S_ISLNK(st.st_mode)) return Error("a symbolic link, not followed");
    if (kind == RunFile::Log && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
      return Error("not a regular file or character device");
    }
    if (kind == RunFile::Pid && !S_ISREG(st.st_mode)) return Error("not a regular file");
    if (::access(path.c_str(), W_OK) != 0) return Error(std::strerror(errno));
    return Error();
  }
  if (errno != ENOENT) return Error(std::strerror(errno));
  const std::string folder = dirOf(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Error(fmt::format("cannot be made in {}: {}", folder, std::strerror(errno)));
  }
  return Error();
}

Error foreignRootRefusal(const Options& opts, int argc, char** argv) {
  std::optional<std::string> owner = foreignOwner(opts.LogFile);
  if (!owner) owner = foreignOwner(opts.Pidfile);
  if (!owner) return Error();
  std::string command;
  for (int i = 0; i < argc; ++i) command += fmt::format(" {}", argv[i]);
  return Error(
      fmt::format("running as root in folders owned by {}; run it as that user: runuser -u {} --{}",
                  *owner, *owner, command));
}

int runCheck(const Options& opts, const Dbs& dbs, int argc, char** argv) {
  return Checker(opts, dbs).run(argc, argv);
}

}  // namespace vardek
