// The consumer handles one page of a user's list at a time (pipeline/pass.h).
// With a batch size of 1 each document is one insert, made and answered
// before the next entry is read. With more, the documents of one user are
// gathered per target collection and sent with insertMany in commands of up
// to that many: a collection's batch goes out when it is full, and whatever
// is left of every collection once all entries are read, in the order the
// collections first appeared. A document too large for the server is
// reported before it joins a batch. The order of the entries that leave
// Redis stays the input order.
//
// A stop request, or a failure of the run's health, cuts a user: with a
// batch size of 1 between entries, with more between commands. The entries
// handled so far leave the list, the rest stay, and the user goes back into
// llindex; the drain after a stop takes at most one command per worker
// index.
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

// The line of a document that no server could store: it is not sent, and
// leaves the list like a malformed entry.
std::string tooLargeLine(MongoHandle& mdb, const MongoLogin& doc, const std::string& user) {
  return fmt::format("Login too large: {} bytes - {}\n", mdb.documentSize(doc), escaped(user));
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
    logLine(tooLargeLine(*c.mdb, doc, user));
    c.count.AddMalformed();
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

// Stores one document: in ll for the run's month, otherwise in the
// collection of its own month in the other months' database, whose full name
// the lines then carry. True when the entry may be deleted from Redis.
bool store(RunContext& c, const std::string& user, const LoginOutcome& o) {
  Collection other;
  if (!o.currentMonth) other = c.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
  const Collection& target = o.currentMonth ? c.ll : other;
  return stored(c, user, o.currentMonth, o.fullName, o.doc, c.mdb->insert(target, o.doc));
}

// The documents of one target collection that wait for their command.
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

// One page's entries stored in commands of up to batchSize documents.
class BatchedStore {
 public:
  BatchedStore(RunContext& c, const produced& rec, std::vector<Fate>* fates,
               const std::atomic<bool>& running)
      : c_(c),
        rec_(rec),
        fates_(*fates),
        running_(running),
        batchSize_(static_cast<size_t>(c.settings.batchSize)),
        once_(c.settings.once) {}

  // The number of entries handled: all but those skipped or left unsent by
  // a cut; *cut when a cut came.
  int64_t run(const std::string& month, bool* cut) {
    cut_ = stopped();
    for (size_t i = 0; i < rec_.logins.size() && !cut_; ++i) {
      if (fates_[i] == Fate::Skipped) continue;
      LoginOutcome o = parseEntry(rec_, i, month, once_);
      if (o.kind != LoginOutcome::Kind::Document) {
        logLine(o.report);
        c_.count.AddMalformed();
        leave(i);
        continue;
      }
      if (c_.mdb->documentSize(o.doc) > c_.mdb->maxDocumentSize()) {
        logLine(tooLargeLine(*c_.mdb, o.doc, rec_.user));
        c_.count.AddMalformed();
        leave(i);
        continue;
      }
      Batch& b = batchOf(o);
      b.entries.push_back(i);
      b.docs.push_back(std::move(o.doc));
      if (b.docs.size() >= batchSize_) send(b);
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

  void send(Batch& b) {
    if (b.docs.empty() || cut_) return;
    if (stopped()) {
      cut_ = true;
      return;
    }
    const std::vector<Error> results = c_.mdb->insertMany(b.target, b.docs);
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
  const bool once_;
  std::vector<Batch> batches_;
  int64_t handled_ = 0;
  bool cut_ = false;  // a stop request came before a command
};

// One page's entries stored one insert at a time; the number handled, and
// *cut when a cut came.
int64_t storeEach(RunContext& c, const produced& rec, std::vector<Fate>* fates,
                  const std::atomic<bool>& running, bool* cut) {
  const RunSettings& settings = c.settings;
  int64_t handled = 0;
  for (size_t i = 0; i < rec.logins.size(); ++i) {
    if ((*fates)[i] == Fate::Skipped) continue;
    if (mustCut(c, rec, running)) {
      *cut = true;
      break;
    }
    ++handled;
    const LoginOutcome o = parseEntry(rec, i, settings.month, settings.once);
    if (o.kind != LoginOutcome::Kind::Document) {
      logLine(o.report);
      c.count.AddMalformed();
      (*fates)[i] = Fate::Leaves;
      continue;
    }
    (*fates)[i] = store(c, rec.user, o) ? Fate::Leaves : Fate::Failed;
  }
  return handled;
}

// The remover's record of one page, stored.
consumed consumePage(RunContext& c, const produced& rec, const std::atomic<bool>& running,
                     int64_t* handled) {
  const RunSettings& settings = c.settings;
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
  *handled = settings.batchSize > 1
                 ? BatchedStore(c, rec, &fates, running).run(settings.month, &cut)
                 : storeEach(c, rec, &fates, running, &cut);
  if (cut) result.cut = true;
  settle(rec, fates, settings.once, &result);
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
