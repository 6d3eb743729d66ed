// The consumer handles one page of a user's list at a time (pipeline/pass.h),
// on one path for every batch size. The documents of one user are gathered
// per target collection and sent in commands of up to the batch size: a
// collection's batch goes out when it is full, and whatever is left of every
// collection once all entries are read, in the order the collections first
// appeared. With a batch size of 1 each document is thus one insert (the
// single insert's command), made and answered before the next entry is
// read; with more, insertMany's. A malformed entry, or a document too large
// for the server, is reported and leaves the list without a command. The
// order of the entries that leave Redis stays the input order.
//
// A stop request, a failure of the run's health or a lost lease cuts a user
// before its next entry (and before its next command). The entries of the
// commands answered so far, and the malformed ones before the cut, leave the
// list; the rest stay, and the user goes back into llindex. The drain after
// a stop takes at most one command per worker index. A failed store that
// brings the failures to the error limit fails the run's health at once, so
// the same holds from the limit on: at most -E + -c x -b failed documents.
// While a command is on its way its page is published (page_watch.h), so
// that the grace period of a stop not honoured can end the pass in the
// consumer's place when the command never returns.
//
// An entry that this pass left in the list and that a later page reads
// again is skipped: it is not stored twice in one pass. With -once each
// document carries the _id of its entry (stores/mongo_login.h), numbered
// among the identical entries of the user from where the copies stored and
// deleted by earlier passes end (the user's record, read with the first
// page; stores/redis_once.h). When a copy of a text fails to store no copy
// of it leaves the list in this pass, so that the next pass numbers the
// copies still listed as this one did; the copies that leave move the
// record's number on in the same step as their deletion.
#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/context.h"
#include "pipeline/login.h"
#include "pipeline/page_watch.h"
#include "pipeline/pass.h"
#include "pipeline/producer.h"
#include "pipeline/remover.h"

namespace vardek {

namespace {

// A document that no server could store: it is not sent, and leaves the
// list like a malformed entry, reported once.
void tooLarge(RunContext& c, const MongoLogin& doc, const std::string& user) {
  logLine(fmt::format("Login too large: {} bytes - {}\n", c.mdb->documentSize(doc), escaped(user)));
  c.count.AddMalformed();
}

// The error limit, looked at by the consumer whose store failed, at once:
// reached, it fails the run as MongoDB's with the first failed store's
// error, and the stop that follows cuts every user before its next entry
// and command. So the failed stores of a run stop within one command per
// worker index of the limit. The one path of the program, the tests and the
// benchmark.
void checkErrorLimit(RunContext& c) {
  const int64_t limit = c.settings.errorLimit;
  const Counter::Totals t = c.count.snapshot();
  if (t.err < limit) return;
  const std::string why = fmt::format("error limit {} reached", limit);
  c.health.fail(Health::Store::Mongo, fmt::format("{}: {}", why, t.firstErr.message()), why);
}

// What became of one document, from its insert's result: its lines and its
// counts. True when the entry may be deleted from Redis: it was stored, it
// was already stored (a duplicate key), or no server could ever store it
// (too large, reported once like a malformed entry).
bool stored(RunContext& c, const std::string& user, bool currentMonth, const std::string& fullName,
            const MongoLogin& doc, const Error& err) {
  if (!err.ok() && err.code() == kMongoDuplicate) {
    c.count.AddDup();
  } else if (!err.ok() && err.code() == kMongoTooLarge) {
    // The server's maximum grew smaller since the consumer measured it.
    tooLarge(c, doc, user);
    return true;
  } else if (!err.ok()) {
    logLine(currentMonth
                ? fmt::format("Insert error: {} - {}\n", escaped(err.message()), escaped(user))
                : fmt::format("Insert error: {} - {} - {}\n", escaped(err.message()), escaped(user),
                              fullName));
    c.count.AddErr(err);
    if (err.code() == kMongoLost) c.health.fail(Health::Store::Mongo, err.message());
    checkErrorLimit(c);
    return false;
  }
  c.count.AddStored();
  if (c.settings.debug) {
    logLine(currentMonth ? fmt::format("{}\n", formatLogin(doc))
                         : fmt::format("{} - {}\n", fullName, formatLogin(doc)));
  }
  return true;
}

// The documents of one target collection that wait for their command: in
// ll for the run's month, otherwise in the collection of their own month in
// the other months' database, whose full name the lines then carry.
struct Batch {
  Collection target;
  bool currentMonth = false;
  std::string fullName;
  std::vector<size_t> entries;  // their places in the produced record
  std::vector<MongoLogin> docs;
};

// Whether the user must be cut before its next insert (see passMustEnd).
bool mustCut(const RunContext& c, const produced& rec, const std::atomic<bool>& running) {
  return passMustEnd(rec.lease, running, c.health);
}

// The entries of the page that an earlier page left in the list.
std::vector<Fate> firstFates(const produced& rec) {
  std::vector<Fate> fates(rec.logins.size(), Fate::Unsent);
  if (rec.pass->kept.empty()) return fates;
  std::map<std::string, int64_t, std::less<>> seen;
  for (size_t i = 0; i < fates.size(); ++i) {
    if (rec.pass->skipKept(&seen, rec.logins[i])) fates[i] = Fate::Skipped;
  }
  return fates;
}

// parseLogin of entry i, and under -once the document's _id.
LoginOutcome parseEntry(const produced& rec, size_t i, const std::string& month, bool once) {
  LoginOutcome o = parseLogin(rec.user, rec.logins[i], month);
  if (once && o.kind == LoginOutcome::Kind::Document) {
    const uint32_t n = rec.pass->occurrences.next(rec.logins[i]);
    o.doc.Id = onceId(rec.user, rec.logins[i], n, o.doc.Date);
  }
  return o;
}

// Under -once: the entries to delete grouped by text, in the order each
// text first comes, with the number the next copy of each text gets once
// they are gone.
void countDeletions(OccurrenceTable* numbers, consumed* result) {
  std::unordered_map<std::string_view, size_t> at;
  for (const std::string& text : result->logins) {
    numbers->deleted(text);
    const auto [it, added] = at.try_emplace(text, result->onceDeletions.size());
    if (added) result->onceDeletions.push_back(OnceDeletion{text, 0, 0});
    ++result->onceDeletions[it->second].copies;
  }
  for (OnceDeletion& d : result->onceDeletions) d.next = numbers->afterDeleted(d.text);
}

// The page's outcome into the pass and the remover's record: the entries
// that stay are kept by the pass, the others are moved to the list for
// deletion, so that the page's texts are not held twice.
void settle(produced& rec, const std::vector<Fate>& fates, bool once, consumed* result) {
  UserPass& pass = *rec.pass;
  for (size_t i = 0; i < fates.size(); ++i) {
    if (fates[i] == Fate::Failed) result->error = true;
    if (fates[i] == Fate::Failed || fates[i] == Fate::Skipped) pass.keep(rec.logins[i]);
  }
  for (size_t i = 0; i < fates.size(); ++i) {
    if (fates[i] != Fate::Leaves) continue;
    if (once && pass.kept.count(rec.logins[i]) > 0) {
      pass.keep(rec.logins[i]);
    } else {
      result->logins.push_back(std::move(rec.logins[i]));
    }
  }
  if (result->error) pass.error = true;
  if (once) countDeletions(&pass.occurrences, result);
}

// One page's entries stored in insert commands of up to batchSize
// documents, the one path of every batch size: with 1 each document is one
// insert, made and answered before the next entry is read. A cut is taken
// before every entry and before every command.
class PageStore {
 public:
  PageStore(RunContext& c, const std::shared_ptr<const produced>& page, PageWatch& watch,
            std::vector<Fate>* fates, const std::atomic<bool>& running)
      : c_(c),
        page_(page),
        rec_(*page),
        watch_(watch),
        fates_(*fates),
        running_(running),
        batchSize_(static_cast<size_t>(std::max<int64_t>(1, c.settings.batchSize))) {}

  // The number of entries handled: all but those skipped or left unsent by
  // a cut; *cut when a cut came.
  int64_t run(bool* cut) {
    for (size_t i = 0; i < rec_.logins.size() && !cut_; ++i) {
      if (fates_[i] == Fate::Skipped) continue;
      cut_ = stopped();
      if (!cut_) take(i);
    }
    for (Batch& b : batches_) send(b);
    // The entries not sent stay; the user goes back so that a later pass
    // stores them.
    *cut = cut_;
    return handled_;
  }

 private:
  // A stop request, the run's health failed, or the user's lease was lost.
  bool stopped() const { return mustCut(c_, rec_, running_); }

  // Entry i: reported and leaving when malformed or too large, otherwise
  // into the batch of its collection, which goes out once full.
  void take(size_t i) {
    LoginOutcome o = parseEntry(rec_, i, c_.settings.month, c_.settings.once);
    if (o.kind != LoginOutcome::Kind::Document) {
      logLine(o.report);
      c_.count.AddMalformed();
      leave(i);
      return;
    }
    if (c_.mdb->documentSize(o.doc) > c_.mdb->maxDocumentSize()) {
      tooLarge(c_, o.doc, rec_.user);
      leave(i);
      return;
    }
    Batch& b = batchOf(o);
    b.entries.push_back(i);
    b.docs.push_back(std::move(o.doc));
    if (b.docs.size() >= batchSize_) send(b);
  }

  void leave(size_t i) {
    fates_[i] = Fate::Leaves;
    ++handled_;
  }

  Batch& batchOf(const LoginOutcome& o) {
    for (Batch& b : batches_) {
      if (b.fullName == o.fullName && b.currentMonth == o.currentMonth) return b;
    }
    Batch& b = batches_.emplace_back();
    const size_t most = std::min(batchSize_, rec_.logins.size());
    b.entries.reserve(most);
    b.docs.reserve(most);
    b.currentMonth = o.currentMonth;
    b.fullName = o.fullName;
    b.target =
        o.currentMonth ? c_.ll : c_.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
    return b;
  }

  // One insert of one document keeps the single insert's wire form.
  std::vector<Error> insert(const Batch& b) {
#if defined(VARDEK_SOAK_FAULT_LOSE) || defined(VARDEK_SOAK_FAULT_TWICE)
    // The soak's own test builds only: every 200th command is never sent,
    // its entries taken as stored, or is sent twice.
    static std::atomic<int64_t> commands{0};
    if (++commands % 200 == 0) {
#ifdef VARDEK_SOAK_FAULT_LOSE
      return std::vector<Error>(b.docs.size());
#else
      (void)c_.mdb->insertMany(b.target, b.docs);  // its outcome is the second one's
#endif
    }
#endif
    if (batchSize_ == 1) return {c_.mdb->insert(b.target, b.docs[0])};
    return c_.mdb->insertMany(b.target, b.docs);
  }

  void send(Batch& b) {
    if (b.docs.empty() || cut_) return;
    if (stopped()) {
      cut_ = true;
      return;
    }
    // The grace period may take the pass over while the command is on its
    // way (pipeline/page_watch.h); the consumer then acts on nothing more.
    if (!watch_.sending(page_, fates_)) {
      cut_ = true;
      return;
    }
    const std::vector<Error> results = insert(b);
    if (!watch_.answered()) {
      cut_ = true;
      return;
    }
    for (size_t j = 0; j < b.docs.size(); ++j) {
      ++handled_;
      const bool ok = stored(c_, rec_.user, b.currentMonth, b.fullName, b.docs[j], results[j]);
      fates_[b.entries[j]] = ok ? Fate::Leaves : Fate::Failed;
    }
    b.entries.clear();
    b.docs.clear();
  }

  RunContext& c_;
  const std::shared_ptr<const produced>& page_;
  const produced& rec_;
  PageWatch& watch_;
  std::vector<Fate>& fates_;
  const std::atomic<bool>& running_;
  const size_t batchSize_;
  std::vector<Batch> batches_;
  int64_t handled_ = 0;
  bool cut_ = false;  // a cut came before an entry or a command
};

// The remover's record of a page, before any entry is handled.
consumed pageRecord(const produced& rec) {
  consumed result;
  result.user = rec.user;
  result.cut = rec.putBack;
  result.unread = rec.unread;
  result.fullWindow = rec.fullWindow;
  result.lease = rec.lease;
  result.pass = rec.pass;
  result.lastPage = rec.lastPage;
  return result;
}

// The remover's record of one page, stored; nullopt when the grace period
// took the pass over (pipeline/page_watch.h). The watcher reads the page
// only while one of its commands is on its way; once the last one is
// answered it can no longer take the pass over, so settle may then move the
// page's texts into the remover's record.
std::optional<consumed> consumePage(RunContext& c, const std::shared_ptr<produced>& page,
                                    PageWatch& watch, const std::atomic<bool>& running,
                                    int64_t* handled) {
  produced& rec = *page;
  const std::shared_ptr<const produced> view = page;
  consumed result = pageRecord(rec);
  std::vector<Fate> fates = firstFates(rec);
  bool cut = false;
  *handled = PageStore(c, view, watch, &fates, running).run(&cut);
  if (watch.takenOver()) return std::nullopt;
  if (cut) result.cut = true;
  settle(rec, fates, c.settings.once, &result);
  return result;
}

// What the remover would have had of a page given up on while its insert
// waited: the entries acknowledged before that command leave, the rest
// stay, and the user goes back into llindex. The entries handled before
// that command count, as the consumer would have counted them.
consumed givenUp(RunContext& c, const StuckPage& stuck) {
  c.count.AddLog(std::count_if(stuck.fates.begin(), stuck.fates.end(),
                               [](Fate f) { return f == Fate::Leaves || f == Fate::Failed; }));
  consumed result = pageRecord(*stuck.page);
  result.cut = true;
  // The consumer may still hold the page; settle moves texts, so a copy.
  produced page = *stuck.page;
  settle(page, stuck.fates, c.settings.once, &result);
  return result;
}

// A page waiting at the hand-off to a consumer given up on: nothing of it
// was stored, and the user goes back into llindex.
consumed notHandled(const produced& rec) {
  consumed result = pageRecord(rec);
  result.cut = true;
  return result;
}

// The passes that index i's consumer will never end: the one whose insert
// waits, once taken over, and the page waiting at the hand-off to it.
std::vector<consumed> passesGivenUp(RunContext& c, int64_t i) {
  std::vector<consumed> passes;
  std::optional<StuckPage> stuck = c.watches[i].takeOver();
  if (!stuck) return passes;
  passes.push_back(givenUp(c, *stuck));
  if (std::optional<produced> next = c.slots.consume[i].tryRecv()) {
    passes.push_back(notHandled(*next));
  }
  // A page read from now on reaches no one: its user stays in flight, and
  // is named as such.
  c.slots.consume[i].close();
  return passes;
}

}  // namespace

void consumer(int64_t id, std::shared_ptr<RunContext> ctx) {
  RunContext& c = *ctx;
  const bool debug = c.settings.debug;
  PageWatch& watch = c.watches[id];
  while (std::optional<produced> rec = c.slots.consume[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    int64_t handled = 0;
    const auto page = std::make_shared<produced>(std::move(*rec));
    std::optional<consumed> result = consumePage(c, page, watch, c.stop.running(id), &handled);
    if (!result) return;

    c.count.AddLog(handled);
    if (debug) {
      writeOut(fmt::format(
          "CONS ({}): user={} logins={} in {} - active={}\n", id, escaped(page->user), handled,
          formatDuration(std::chrono::steady_clock::now() - start), c.rdb->openCount()));
    }
    c.slots.remove[id].send(std::move(*result));
  }
}

void putBackStuckPasses(RunContext& ctx) {
  std::unique_ptr<RedisConn> conn;
  // The users popped and not yet started go back too: the run's own end,
  // which would put them back, waits for the passes given up on here.
  if (ctx.popped.owesRedis()) {
    conn = ctx.rdb->borrow();
    if (!conn->failure().ok()) return;
    putBackQueue(ctx, *conn);
  }
  for (int64_t i = 0; i < ctx.size(); ++i) {
    for (consumed& rec : passesGivenUp(ctx, i)) {
      if (!conn) conn = ctx.rdb->borrow();
      // Redis failed: the users not put back are still in flight, and named
      // as such by the caller; each wait on a failed Redis would cost the
      // I/O limit again.
      if (!conn->failure().ok()) return;
      ctx.count.AddRem(endPassInPlace(ctx, i, *conn, rec));
      ctx.wg.done(i);
    }
  }
}

}  // namespace vardek
