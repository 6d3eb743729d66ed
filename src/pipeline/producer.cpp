#include "pipeline/producer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/context.h"
#include "pipeline/page_plan.h"
#include "stores/redis_lease.h"
#include "stores/redis_once.h"

namespace vardek {

void putBackQueue(RunContext& c, RedisConn& conn) {
  std::vector<std::string> notBack;
  const Error e = c.popped.putBackQueued(conn, &notBack);
  if (e.ok()) return;
  for (const std::string& user : notBack) {
    logLine(fmt::format("Not back in llindex: {} - {}\n", escaped(user), escaped(e.message())));
  }
  c.health.fail(Health::Store::Redis,
                e.code() == kRedisServer ? "put back: " + e.message() : e.message());
}

std::string formatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

namespace {

// A line that goes to the log always and to standard output in debug runs.
void logAndDebugOut(bool debug, const std::string& line) {
  if (debug) writeOut(line);
  logLine(line);
}

// Takes the next user: from the queue of users popped, or from a new batch
// popped from llindex (pipeline/popped.h); none when the set is empty or
// cannot be read, which ends this producer.
std::optional<std::string> popUser(RunContext& c, RedisConn& conn) {
  const bool debug = c.settings.debug;
  PoppedUsers::Taken taken = c.popped.take(conn);
  const Error& err = taken.err;
  if (taken.user) return std::move(taken.user);
  logAndDebugOut(debug, fmt::format("LLINDEX empty: {}\n", escaped(err.message())));
  // The server may have popped a batch whose reply never came: no line can
  // name its users, but the script that popped them recorded each, and the
  // recovery of a later pop puts them back once the records come due. Once
  // per producer, which ends here.
  if (isConnectionError(err) && taken.sent) {
    logLine(
        fmt::format("Pop reply lost: {} - the users it took come back into llindex by "
                    "themselves once their records come due\n",
                    escaped(err.message())));
  }
  // The null reply of an empty set is the normal end; any other error
  // (no connection, NOAUTH, llindex of another type) means the run could
  // not do its job.
  if (!isNilError(err)) c.health.fail(Health::Store::Redis, err.message());
  return std::nullopt;
}

// Moves the users whose record came due (a popped user's, a lease's) back
// into llindex before the pop (at most once a second, see pipeline/lease.h). A lost connection is
// left to the pop on the same connection, which fails with it and says so;
// an error reply (a right refused, say) fails the run: false, no pop.
bool recoverDue(RunContext& c, RedisConn& conn) {
  const Error err = c.leases.recoverDue(conn);
  if (err.ok() || isConnectionError(err)) return true;
  // A reply of another kind names its command already.
  c.health.fail(Health::Store::Redis,
                err.code() == kRedisServer ? "recover: " + err.message() : err.message());
  return false;
}

// A name popped again by another worker of this process while this one held
// it in flight goes back into llindex when the pass ends, as the remover puts
// it back: the other pop left the name to this pass. A put-back that failed
// leaves the user out of llindex with its entries: the line names it.
void putBackPoppedAgain(RunContext& c, int64_t id, RedisConn& conn, const std::string& user) {
  if (!c.inflight.release(user)) return;
  if (c.settings.debug) writeOut(fmt::format("SADD ({}): {}\n", id, escaped(user)));
  int64_t added = 0;
  const Error e = replyCount(conn.command({"sadd", "llindex", user}), "sadd", &added);
  if (e.ok()) return;
  logLine(fmt::format("Not back in llindex: {} - {}\n", escaped(user), escaped(e.message())));
  c.health.fail(Health::Store::Redis,
                e.code() == kRedisServer ? "sadd: " + e.message() : e.message());
}

// Under -once, the read of the user's record (stores/redis_once.h), which
// goes behind the first page's read; nothing otherwise.
std::vector<std::vector<std::string>> recordRead(const RunContext& c, const RedisConn& conn,
                                                 const std::string& user) {
  if (!c.settings.once) return {};
  return {onceReadCommand(conn, user)};
}

// The record read into the pass, whose numbering then starts where the
// stored copies end. A record that cannot be read leaves the user unread: a
// pass that numbered from 0 would take the copies left in the list for
// copies stored before.
Error takeRecord(const RedisResult& r, produced* rec) {
  std::unordered_map<std::string, uint32_t> recorded;
  if (Error e = onceRecordReply(r, &recorded); !e.ok()) {
    return Error(fmt::format("once record: {}", e.message()), e.code());
  }
  rec->pass->occurrences.start(std::move(recorded));
  return Error();
}

// Takes the user's lease and reads its window, in one round trip; the read's
// failure in *err. False when another copy holds the user: not read, not
// handed on and not counted; the user is recorded at the server, and the
// holder's release (or, should the holder die, the record's coming due)
// puts the name back.
bool readLeased(RunContext& c, int64_t id, RedisConn& conn, const std::string& window,
                produced* rec, Error* err) {
  const auto sentAt = std::chrono::steady_clock::now();
  LeasedRead got;
  *err =
      leaseAcquireAndRead(conn, rec->user, c.leases.token(), c.leases.millis(),
                          {"lrange", rec->user, "1", window}, &got, recordRead(c, conn, rec->user));
  if (err->ok() && !got.held) {
    if (c.settings.debug) {
      writeOut(fmt::format("LEASE ({}): {} - held by another copy\n", id, escaped(rec->user)));
    }
    putBackPoppedAgain(c, id, conn, rec->user);
    c.popped.finished(rec->user);
    return false;
  }
  if (got.held) {
    rec->lease = c.leases.hold(rec->user, sentAt);
    *err = replyStrings(got.read, "lrange", &rec->logins);
    if (err->ok() && !got.also.empty()) *err = takeRecord(got.also[0], rec);
  }
  return true;
}

// Reads the first page on conn, and under -once the user's record behind it
// in the same write.
Error readPlain(RunContext& c, RedisConn& conn, const std::string& window, produced* rec) {
  const std::vector<std::string> read = {"lrange", rec->user, "1", window};
  const std::vector<std::vector<std::string>> also = recordRead(c, conn, rec->user);
  if (also.empty()) return replyStrings(conn.command(read), "lrange", &rec->logins);
  Error e = conn.queue(read);
  if (e.ok()) e = conn.queue(also[0]);
  if (e.ok()) e = conn.flush();
  if (!e.ok()) return e;
  const RedisResult page = conn.nextReply();
  const RedisResult record = conn.nextReply();
  if (e = replyStrings(page, "lrange", &rec->logins); !e.ok()) return e;
  return takeRecord(record, rec);
}

// A window that could not be read: the user goes on with no entries.
void noteUnread(RunContext& c, const Error& err, produced* rec) {
  rec->unread = true;
  rec->logins.clear();
  // The user has already left llindex: the line names it. An error reply
  // about the key (another type) is this user's own problem; any other
  // failure fails the run, and the remover puts the user back.
  logAndDebugOut(c.settings.debug, fmt::format("LRANGE: {} - {} - {}\n", escaped(err.message()),
                                               formatList(rec->logins), escaped(rec->user)));
  if (!isKeyError(err)) {
    rec->putBack = true;
    c.health.fail(Health::Store::Redis, err.message());
  }
}

// The indexes of one page of the list, from what the pass has read and left
// in the list so far and the entries the plan asks for (pipeline/
// page_plan.h): its lrange's start and stop, and how many entries it hands
// on at most. A page starts after the entries that this pass left in
// the list (they stay at the head's side, below a writer's RPUSH). With a
// negative window -k it asks for k more than it hands on: when the reply
// comes back short, the list's end lies within it, and its last k - 1
// entries are the ones the window leaves; when it comes back full, the
// entries handed on lie before them, and more pages follow. So the first
// page of a user of up to a page of entries is its only lrange.
struct PageRange {
  int64_t start = 1;
  int64_t stop = 0;
  int64_t want = 0;
};

PageRange pageRange(const RunSettings& settings, const UserPass& pass, const PagePlan& plan) {
  PageRange r;
  r.start = 1 + pass.keptCount;
  const int64_t planned = plan.entries();
  if (settings.window >= 0) {
    r.want = std::min(planned, settings.window - pass.read);
    r.stop = r.start + r.want - 1;
    return r;
  }
  r.want = planned;
  r.stop = r.start + planned - settings.window - 1;
  return r;
}

// Cuts a page's reply to the entries it hands on, and says whether it is the
// pass's last (see pageRange).
void trimPage(const RunSettings& settings, const PageRange& r, produced* rec) {
  const auto n = static_cast<int64_t>(rec->logins.size());
  if (settings.window >= 0) {
    rec->fullWindow = settings.window > 0 && rec->pass->read + n == settings.window;
    rec->lastPage = n < r.want || rec->fullWindow || r.want <= 0;
  } else {
    const int64_t asked = r.stop - r.start + 1;
    rec->lastPage = n < asked;
    const int64_t hand = rec->lastPage ? std::max<int64_t>(0, n - (-settings.window - 1)) : r.want;
    rec->logins.resize(static_cast<size_t>(std::min(hand, n)));
  }
  rec->pass->read += static_cast<int64_t>(rec->logins.size());
}

// Reads a page after the first: the lease, held since the first, is renewed
// meanwhile.
void readPage(RunContext& c, PagePlan& plan, produced* rec) {
  const PageRange r = pageRange(c.settings, *rec->pass, plan);
  rec->logins.clear();
  std::unique_ptr<RedisConn> conn = c.rdb->borrow();
  const Error err = replyStrings(
      conn->command({"lrange", rec->user, std::to_string(r.start), std::to_string(r.stop)}),
      "lrange", &rec->logins);
  conn->release();
  if (!err.ok()) {
    noteUnread(c, err, rec);
    rec->lastPage = true;
    return;
  }
  plan.read(rec->logins);
  trimPage(c.settings, r, rec);
}

// Counted before the hand-off, so once the worker run has every done
// signal, every user handed out is already in the wait group.
void handOn(RunContext& c, int64_t id, produced rec) {
  c.count.AddUser();
  c.wg.add(id);
  c.slots.consume[id].send(std::move(rec));
}

// The pages after the first: each read once the remover has deleted the
// previous one's stored entries, until the last or until the remover ends
// the pass (a stop, a failed store, a lost lease).
void laterPages(RunContext& c, int64_t id, PagePlan& plan, produced rec) {
  while (!rec.lastPage && rec.pass->waitPage()) {
    readPage(c, plan, &rec);
    if (c.settings.debug) {
      writeOut(fmt::format("PROD ({}): user={} login={} - page\n", id, escaped(rec.user),
                           rec.logins.size()));
    }
    produced next{rec.user,       std::move(rec.logins), rec.pass,   rec.lastPage,
                  rec.fullWindow, rec.putBack,           rec.unread, rec.lease};
    rec.logins.clear();
    c.slots.consume[id].send(std::move(next));
  }
}

// Reads the user's first page on conn, with the lease's acquire when the run
// takes leases; false when another copy holds the user (see readLeased).
bool readFirstPage(RunContext& c, int64_t id, RedisConn& conn, PagePlan& plan, produced* rec) {
  const PageRange first = pageRange(c.settings, *rec->pass, plan);
  const std::string stop = std::to_string(first.stop);
  Error err;
  if (c.leases.on()) {
    if (!readLeased(c, id, conn, stop, rec, &err)) return false;
  } else {
    err = readPlain(c, conn, stop, rec);
  }
  if (err.ok()) {
    plan.read(rec->logins);
    trimPage(c.settings, first, rec);
  } else {
    noteUnread(c, err, rec);
  }
  return true;
}

// A stop or a failure leaves users queued: back into llindex at once. Then
// the done signal.
void endProducer(RunContext& c, int64_t id) {
  if (!c.stop.running(id).load() || !c.health.ok()) {
    std::unique_ptr<RedisConn> conn = c.rdb->borrow();
    putBackQueue(c, *conn);
  }
  c.slots.done[id].send(true);
}

}  // namespace

void producer(int64_t id, std::shared_ptr<RunContext> ctx) {
  RunContext& c = *ctx;
  const bool debug = c.settings.debug;
  // One plan for all the passes of this index: a pass's first page is
  // planned from the last page of the pass before.
  PagePlan plan(c.settings.pageSize, c.settings.pageBytes, c.settings.batchSize);

  // The run's health is read before every pop: once any store failed, no
  // further user is taken. The connection is borrowed per user and released
  // before the hand-off, so it never sits idle through a long user while a
  // server's idle limit closes it; the pool tests a reused one first.
  while (c.stop.running(id).load() && c.health.ok()) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RedisConn> conn = c.rdb->borrow();
    if (!recoverDue(c, *conn)) break;
    std::optional<std::string> user = popUser(c, *conn);
    if (!user) break;
    // Popped again while another worker of this process handles it: not
    // handed on and not counted; that pass puts the name back as it ends.
    if (!c.inflight.claim(*user)) {
      c.popped.finished(*user);
      continue;
    }

    produced rec{std::move(*user), {}, std::make_shared<UserPass>(), true, false, false, false,
                 nullptr};
    if (!readFirstPage(c, id, *conn, plan, &rec)) continue;
    conn->release();

    if (debug) {
      writeOut(fmt::format(
          "PROD ({}): user={} login={} in {} - conn={}\n", id, escaped(rec.user), rec.logins.size(),
          formatDuration(std::chrono::steady_clock::now() - start), c.rdb->openCount()));
    }
    produced later{rec.user, {}, rec.pass, rec.lastPage, rec.fullWindow, false, false, rec.lease};
    handOn(c, id, std::move(rec));
    laterPages(c, id, plan, std::move(later));
  }
  endProducer(c, id);
}

}  // namespace vardek
