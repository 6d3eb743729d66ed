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
// a stop takes at most one command per worker index.
//
// An entry that this pass left in the list and that a later page reads
// again is skipped: it is not stored twice in one pass. With -once each
// document carries the _id of its entry (stores/mongo_login.h), numbered
// among the identical entries of the pass, and when a copy of a text fails
// to store no copy of it leaves the list in this pass, so that the next
// pass numbers the copies as this one did.
#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/context.h"
#include "pipeline/login.h"
#include "pipeline/pass.h"

namespace vardek {

namespace {

// A document that no server could store: it is not sent, and leaves the
// list like a malformed entry, reported once.
void tooLarge(RunContext& c, const MongoLogin& doc, const std::string& user) {
  logLine(fmt::format("Login too large: {} bytes - {}\n", c.mdb->documentSize(doc), escaped(user)));
  c.count.AddMalformed();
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
    c.count.AddErr(err.message());
    if (err.code() == kMongoLost) c.health.fail(Health::Store::Mongo, err.message());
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

// What became of one entry of a page.
enum class Fate : uint8_t {
  Unsent,   // not handled: a cut came first
  Skipped,  // left in the list by an earlier page of this pass
  Leaves,   // stored, already stored, or malformed: may be deleted
  Failed,   // its insert failed: it stays
};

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

// The page's outcome into the pass and the remover's record: the entries
// that stay are kept by the pass, the others are listed for deletion.
void settle(const produced& rec, const std::vector<Fate>& fates, bool once, consumed* result) {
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
      result->logins.push_back(rec.logins[i]);
    }
  }
  if (result->error) pass.error = true;
}

// One page's entries stored in insert commands of up to batchSize
// documents, the one path of every batch size: with 1 each document is one
// insert, made and answered before the next entry is read. A cut is taken
// before every entry and before every command.
class PageStore {
 public:
  PageStore(RunContext& c, const produced& rec, std::vector<Fate>* fates,
            const std::atomic<bool>& running)
      : c_(c),
        rec_(rec),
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
    const std::vector<Error> results = insert(b);
    for (size_t j = 0; j < b.docs.size(); ++j) {
      ++handled_;
      const bool ok = stored(c_, rec_.user, b.currentMonth, b.fullName, b.docs[j], results[j]);
      fates_[b.entries[j]] = ok ? Fate::Leaves : Fate::Failed;
    }
    b.entries.clear();
    b.docs.clear();
  }

  RunContext& c_;
  const produced& rec_;
  std::vector<Fate>& fates_;
  const std::atomic<bool>& running_;
  const size_t batchSize_;
  std::vector<Batch> batches_;
  int64_t handled_ = 0;
  bool cut_ = false;  // a cut came before an entry or a command
};

// The remover's record of one page, stored.
consumed consumePage(RunContext& c, const produced& rec, const std::atomic<bool>& running,
                     int64_t* handled) {
  consumed result;
  result.user = rec.user;
  result.cut = rec.putBack;
  result.unread = rec.unread;
  result.fullWindow = rec.fullWindow;
  result.lease = rec.lease;
  result.pass = rec.pass;
  result.lastPage = rec.lastPage;

  std::vector<Fate> fates = firstFates(rec);
  bool cut = false;
  *handled = PageStore(c, rec, &fates, running).run(&cut);
  if (cut) result.cut = true;
  settle(rec, fates, c.settings.once, &result);
  return result;
}

}  // namespace

void consumer(int64_t id, std::shared_ptr<RunContext> ctx) {
  RunContext& c = *ctx;
  const bool debug = c.settings.debug;
  while (std::optional<produced> rec = c.slots.consume[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    int64_t handled = 0;
    consumed result = consumePage(c, *rec, c.stop.running(id), &handled);

    c.count.AddLog(handled);
    if (debug) {
      writeOut(fmt::format(
          "CONS ({}): user={} logins={} in {} - active={}\n", id, escaped(rec->user), handled,
          formatDuration(std::chrono::steady_clock::now() - start), c.rdb->openCount()));
    }
    c.slots.remove[id].send(std::move(result));
  }
}

}  // namespace vardek
