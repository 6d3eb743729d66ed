// A user's list comes in pages (pipeline/pass.h). The "lrem"s of a page
// that is not the pass's last are flushed once, their replies read, and
// then the producer is told to read the next page. The last page's commands
// are queued on one connection and flushed once: the "lrem"s first, then
// the "sadd" (when an insert of the pass failed, the user was cut by a stop
// or the pass read a whole window), then the "expire" (not on a key whose
// window could not be read). Redis runs one connection's
// commands in order, so the handled entries are gone before the user is back
// in llindex where another producer could pop it. A user whose name was
// popped again during the pass (see inflight.h) goes back into llindex once
// the pass's commands are done. With leases (pipeline/lease.h) the release
// of the user's lease comes last in the same write: another copy may take
// the user once the handled entries are gone.
//
// With -once a page's "lrem"s are one script that deletes the entries and
// moves the user's record on in one step (stores/redis_once.h); the pass's
// last page sends it also with nothing to delete, for the record's expiry.
//
// Every reply is read: "rem" counts what the "lrem" replies say was deleted,
// and an error reply fails the run like a lost connection (the run's health,
// with the command's name before the server's text), except one about the
// user's key alone (WRONGTYPE), which is logged. The connection is borrowed
// per user, so one that a server's idle limit closed while the consumer
// stored is replaced before the commands that matter.
//
// Where the master has replicas (a sentinel address, redis.h), every flush
// ends with a WAIT for all of them: a failover promotes one of them, and a
// write the old master took alone is gone after it. A WAIT that falls short
// fails the run's health like a lost connection, none of its flush's writes
// counts as done, and a user whose "sadd" is among them is named. It goes
// out in the same write as the commands, so it adds no round trip, only
// the replicas' lag to the reply.
#include "pipeline/remover.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/context.h"
#include "pipeline/pass.h"
#include "pipeline/records.h"
#include "stores/redis_lease.h"
#include "stores/redis_once.h"

namespace vardek {

namespace {

std::string upper(std::string word) {
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word;
}

using Command = std::vector<std::string>;

// Whether c deletes entries: an "lrem", or under -once the script that
// deletes a page's entries with the user's record.
bool deletes(const Command& c) {
  return c[0] == "lrem" || isOnceDelete(c);
}

// What the lease's release answered. A server that does not know the
// release's digest answers NOSCRIPT, which is no failure here: the caller
// sends the script's text in a flush of its own.
struct Release {
  LeaseReleased how = LeaseReleased::Dropped;
  bool unknownScript = false;
};

// What became of a pass's commands: the entries the "lrem" replies deleted,
// and per command whether its reply confirmed it (an integer, or the
// lease's release read); the first failure.
struct Carried {
  int64_t removed = 0;
  std::vector<bool> confirmed;
  Error failure;  // the first failure met, if any
};

// Reads the reply of c, the next one on conn, into *out (an "lrem" counts
// its deletions) or *release (when given: c is the lease's release). False
// once the connection failed: no later reply can be read.
bool checkReply(Health& health, RedisConn& conn, const std::string& user, const Command& c,
                Release* release, size_t i, Carried* out) {
  int64_t n = 0;
  Error err;
  if (release == nullptr) {
    err = replyCount(conn.nextReply(), c[0], &n);
  } else {
    const RedisResult r = conn.nextReply();
    release->unknownScript = isNoScript(r.err);
    if (release->unknownScript) return true;
    err = leaseReleaseReply(r, &release->how);
  }
  if (!err.ok() && out->failure.ok()) out->failure = err;
  if (isConnectionError(err)) {
    health.fail(Health::Store::Redis, err.message());
    return false;
  }
  if (isKeyError(err)) {
    logLine(fmt::format("{}: {} - {}\n", upper(c[0]), escaped(err.message()), escaped(user)));
  } else if (!err.ok() && err.code() == kRedisServer) {
    health.fail(Health::Store::Redis, fmt::format("{}: {}", c[0], err.message()));
  } else if (!err.ok()) {
    // A reply of another kind names its command already.
    health.fail(Health::Store::Redis, err.message());
  } else {
    out->confirmed[i] = true;
    if (deletes(c)) out->removed += n;
  }
  return true;
}

// Reads the reply of the replicas' confirmation that closed the flush: one
// that did not come within its limit (or was refused) fails the run's
// health, and none of the flush's writes counts as done.
void checkConfirmation(Health& health, RedisConn& conn, const Command& wait, Carried* out) {
  const Error e = conn.confirmed(wait, conn.nextReply());
  if (e.ok()) return;
  health.fail(Health::Store::Redis, e.message());
  if (out->failure.ok()) out->failure = e;
  out->confirmed.assign(out->confirmed.size(), false);
}

// Queues the commands, flushes them and reads every reply. A failure of the
// connection or an error reply about the server fails the run's health.
// With release given, the last command is a lease's release, and *release
// says what it did. Every command of the remover goes out through here, in
// the same write as the wait for the replicas to hold them, where the
// master has replicas: a failover then loses none of what was confirmed.
Carried carryOut(Health& health, RedisConn& conn, const std::string& user,
                 const std::vector<Command>& cmds, Release* release = nullptr) {
  Carried out;
  out.confirmed.assign(cmds.size(), false);
  const Command wait = conn.confirmation();
  Error err;
  for (const Command& c : cmds) {
    if (err.ok()) err = conn.queue(c);
  }
  if (err.ok() && !wait.empty()) err = conn.queue(wait);
  if (err.ok()) err = conn.flush();
  if (!err.ok()) {
    health.fail(Health::Store::Redis, err.message());
    out.failure = err;
    return out;
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    Release* isRelease = i + 1 == cmds.size() ? release : nullptr;
    if (!checkReply(health, conn, user, cmds[i], isRelease, i, &out)) return out;
  }
  if (!wait.empty()) checkConfirmation(health, conn, wait, &out);
  return out;
}

// Whether the pass left user out of llindex with entries in its list: its
// "sadd" (when it had one) was not confirmed, or, without one, an "lrem" of
// an entry that was stored. Such a user gets the one line that lets an
// operator put it back by hand: nothing else will.
bool stranded(const std::vector<Command>& cmds, const Carried& done) {
  bool hasSadd = false;
  bool lremLost = false;
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (cmds[i][0] == "sadd") {
      hasSadd = true;
      if (!done.confirmed[i]) return true;
    }
    if (deletes(cmds[i]) && !done.confirmed[i]) lremLost = true;
  }
  return !hasSadd && lremLost;
}

void nameStranded(const std::string& user, const Carried& done) {
  logLine(fmt::format("Not back in llindex: {} - {}\n", escaped(user),
                      escaped(done.failure.message())));
}

// The command that puts user back into llindex, with its debug line.
Command backIntoIndex(int64_t id, bool debug, const std::string& user) {
  if (debug) writeOut(fmt::format("SADD ({}): {}\n", id, escaped(user)));
  return {"sadd", "llindex", user};
}

// What the deletions of a page need besides the page.
struct Deleting {
  const RunSettings& settings;
  const std::string& ttl;
  const RedisConn& link;  // the builders name the keys as its scripts reach them
};

// The "lrem"s of a page's handled entries, which move into them, so that
// the page's texts are not held twice beside the connection's output; under
// -once the one script that deletes them and writes the user's record in one
// step (stores/redis_once.h), also with nothing to delete on the pass's last
// page, where it gives the record the list's expiry and drops what no copy
// is left for.
std::vector<Command> deletions(consumed& rec, const Deleting& d, bool last) {
  std::vector<Command> cmds;
  cmds.reserve(rec.logins.size() + 3);
  if (d.settings.once) {
    if (!rec.onceDeletions.empty() || (last && !rec.unread)) {
      cmds.push_back(onceDeleteCommand(d.link, rec.user, d.ttl, rec.onceDeletions));
    }
    rec.logins.clear();
    rec.onceDeletions.clear();
    return cmds;
  }
  for (std::string& entry : rec.logins) {
    // Not from a braced list, whose elements would be copied.
    Command& c = cmds.emplace_back();
    c.reserve(4);
    c.emplace_back("lrem");
    c.push_back(rec.user);
    c.emplace_back("1");
    c.push_back(std::move(entry));
  }
  rec.logins.clear();
  return cmds;
}

// The commands of the last page of a user's pass, in the order they go out
// (the lease's release aside).
std::vector<Command> passCommands(int64_t id, consumed& rec, bool cut, const Deleting& d) {
  const RunSettings& settings = d.settings;
  const std::string& ttl = d.ttl;
  std::vector<Command> cmds = deletions(rec, d, true);
#ifdef VARDEK_SOAK_FAULT_STRAND
  cut = false;  // the soak's own test build only: a cut user is not put back
#endif
  // Back into llindex: an insert of the pass failed, a stop cut the user,
  // or the pass read a whole positive window (-L N) and the rest of the list
  // waits for a later pass (-L 0 and below read no entries or the whole
  // list).
  if (rec.pass->error || cut || rec.fullWindow) {
    cmds.push_back(backIntoIndex(id, settings.debug, rec.user));
  }
  // A key whose window could not be read (a string, a hash, llindex
  // itself) is not a list of this system's: it keeps no expiry of ours.
  if (!rec.unread) cmds.push_back({"expire", rec.user, ttl});
  return cmds;
}

// On a Redis Cluster the release cannot reach llindex: a user another copy
// waited on goes back by a flush of its own to llindex's node, the name
// first, then out of the lease's record.
void putBack(RunContext& c, RedisConn& conn, const std::string& user) {
  const std::vector<Command> back = leasePutBackCommands(user);
  const Carried done = carryOut(c.health, conn, user, back);
  if (stranded(back, done)) nameStranded(user, done);
}

// Carries out the pass's commands and, when the user was leased, the
// lease's release behind them in the same write; the entries deleted.
int64_t carryOutPass(RunContext& c, RedisConn& conn, const consumed& rec,
                     std::vector<Command> cmds) {
  if (!rec.lease) {
    const Carried done = carryOut(c.health, conn, rec.user, cmds);
    if (stranded(cmds, done)) nameStranded(rec.user, done);
    return done.removed;
  }
  const Command byDigest = leaseReleaseCommand(conn, rec.user, c.leases.token());
  cmds.push_back(byDigest);
  Release release;
  const Carried done = carryOut(c.health, conn, rec.user, cmds, &release);
  if (stranded(cmds, done)) nameStranded(rec.user, done);
  // A server that lost its scripts since the acquire (a restart, a SCRIPT
  // FLUSH) has still run the commands before the release, in order; the
  // release's text follows in a second flush.
  if (release.unknownScript) {
    carryOut(c.health, conn, rec.user, {leaseScriptText(byDigest)}, &release);
  }
  if (release.how == LeaseReleased::PutBack) putBack(c, conn, rec.user);
  // A release that failed leaves the lease to run out: it keeps other
  // copies off the user until then, and the run's health has the failure;
  // a user recorded as waiting on it stays recorded and comes back once the
  // lease has run out.
  c.leases.drop(rec.lease);
  if (release.how == LeaseReleased::NotOurs) {
    Leases::lose(*rec.lease, "release: held by another copy");
  }
  return done.removed;
}

// What remover id needs for each page it handles.
struct PageEnd {
  RunContext& ctx;
  int64_t id;
  const std::string& ttl;
  const std::atomic<bool>& running;
};

// Deletes a page's entries when more pages follow, and tells the producer to
// read the next; false when the pass ends with this page instead (a stop, a
// failed store, a lost lease, also one met during this flush), whose
// deletions *removed then holds.
bool nextPage(const PageEnd& p, RedisConn& conn, consumed* rec, int64_t* removed) {
  if (rec->lastPage || rec->cut || passMustEnd(rec->lease, p.running, p.ctx.health)) return false;
  const Deleting d{p.ctx.settings, p.ttl, conn};
  *removed = carryOut(p.ctx.health, conn, rec->user, deletions(*rec, d, false)).removed;
  rec->error = false;
  if (passMustEnd(rec->lease, p.running, p.ctx.health)) return false;
  rec->pass->pageDone(true);
  return true;
}

// The last page: its commands, the lease's release, the name back into
// llindex for a pop meanwhile, and the word to the producer that the pass
// has ended. The entries deleted.
int64_t endPass(const PageEnd& p, RedisConn& conn, consumed& rec) {
  const bool cut = rec.cut || !rec.lastPage;
  const Deleting d{p.ctx.settings, p.ttl, conn};
  std::vector<Command> cmds = passCommands(p.id, rec, cut, d);
  const int64_t removed = carryOutPass(p.ctx, conn, rec, std::move(cmds));
  // The pass ends only once its commands have been carried out: a producer
  // that claims the user from here on reads the list without the entries
  // handled here. A pop of the name since the claim took it out of llindex
  // again, also after this pass's own sadd went out, so it goes back in.
  if (p.ctx.inflight.release(rec.user)) {
    const std::vector<Command> back{backIntoIndex(p.id, p.ctx.settings.debug, rec.user)};
    const Carried done = carryOut(p.ctx.health, conn, rec.user, back);
    if (stranded(back, done)) nameStranded(rec.user, done);
  }
  // The record of the pop goes with the next pop's script (popped.h).
  p.ctx.popped.finished(rec.user);
  rec.pass->pageDone(false);
  return removed;
}

// The expiry of a handled list, in whole seconds.
std::string ttlOf(const RunSettings& settings) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.expiry).count());
}

}  // namespace

int64_t endPassInPlace(RunContext& ctx, int64_t id, RedisConn& conn, consumed& rec) {
  const std::string ttl = ttlOf(ctx.settings);
  return endPass(PageEnd{ctx, id, ttl, ctx.stop.running(id)}, conn, rec);
}

void remover(int64_t id, std::shared_ptr<RunContext> ctx) {
  RunContext& c = *ctx;
  const bool debug = c.settings.debug;
  const std::string ttl = ttlOf(c.settings);
  const PageEnd page{c, id, ttl, c.stop.running(id)};

  while (std::optional<consumed> rec = c.slots.remove[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RedisConn> conn = c.rdb->borrow();
    int64_t removed = 0;
    const bool more = nextPage(page, *conn, &*rec, &removed);
    if (!more) removed += endPass(page, *conn, *rec);
    conn->release();

    c.count.AddRem(removed);
    if (debug) {
      writeOut(fmt::format("LREM ({}): {} - {} - {}\n", id, escaped(rec->user), removed,
                           formatDuration(std::chrono::steady_clock::now() - start)));
    }
    if (more) continue;
    c.wg.done(id);
  }
}

}  // namespace vardek
