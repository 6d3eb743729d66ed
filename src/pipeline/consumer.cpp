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
#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "pipeline/lease.h"
#include "pipeline/login.h"
#include "pipeline/slots.h"
#include "stores/dbs.h"

namespace vardek {

namespace {

// The line of a document that no server could store: it is not sent, and
// leaves the list like a malformed entry.
std::string tooLargeLine(const MongoLogin& doc, const std::string& user) {
  return fmt::format("Login too large: {} bytes - {}\n", dbs.mdb->documentSize(doc), escaped(user));
}

// What became of one document, from its insert's result: its lines and its
// counts. True when the entry may be deleted from Redis: it was stored, it
// was already stored (a duplicate key), or no server could ever store it
// (too large, reported once like a malformed entry).
bool stored(const std::string& user, bool currentMonth, const std::string& fullName,
            const MongoLogin& doc, const Error& err, bool debug) {
  if (!err.ok() && err.code() == kMongoDuplicate) {
    count.AddDup();
  } else if (!err.ok() && err.code() == kMongoTooLarge) {
    logLine(tooLargeLine(doc, user));
    count.AddMalformed();
    return true;
  } else if (!err.ok()) {
    logLine(currentMonth
                ? fmt::format("Insert error: {} - {}\n", escaped(err.message()), escaped(user))
                : fmt::format("Insert error: {} - {} - {}\n", escaped(err.message()), escaped(user),
                              fullName));
    count.AddErr(err.message());
    if (err.code() == kMongoLost) health.fail(Health::Store::Mongo, err.message());
    return false;
  }
  count.AddStored();
  if (debug) {
    logLine(currentMonth ? fmt::format("{}\n", formatLogin(doc))
                         : fmt::format("{} - {}\n", fullName, formatLogin(doc)));
  }
  return true;
}

// Stores one document: in ll for the run's month, otherwise in the
// collection of its own month in the other months' database, whose full name
// the lines then carry. True when the entry may be deleted from Redis.
bool store(const std::string& user, const LoginOutcome& o, bool debug) {
  Collection other;
  if (!o.currentMonth) other = dbs.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
  const Collection& target = o.currentMonth ? dbs.ll : other;
  return stored(user, o.currentMonth, o.fullName, o.doc, dbs.mdb->insert(target, o.doc), debug);
}

// The documents of one target collection that wait for their command.
struct Batch {
  Collection target;
  bool currentMonth = false;
  std::string fullName;
  std::vector<size_t> entries;  // their places in the produced record
  std::vector<MongoLogin> docs;
};

// Whether the user must be cut before its next insert: a stop request, or a
// failed store (which makes one, but is seen here first), cuts the user
// between entries: what is stored so far is deleted, the rest stays listed,
// and the user goes back into llindex. So the drain after a stop takes at
// most one insert (or one command) per worker index. So does a lease that
// can no longer be counted on: another copy may be reading the list now.
bool mustCut(const produced& rec, const std::atomic<bool>& running) {
  if (!running.load() || !health.ok()) return true;
  if (!rec.lease || !rec.lease->lost()) return false;
  // Logged once per lease: a renewal that found it gone said so first.
  Leases::lose(*rec.lease, "not renewed in time");
  return true;
}

// One user's entries stored in commands of up to batchSize documents.
class BatchedStore {
 public:
  BatchedStore(const produced& rec, consumed* result, const std::atomic<bool>& running,
               int64_t batchSize, bool debug)
      : rec_(rec),
        result_(result),
        running_(running),
        batchSize_(static_cast<size_t>(batchSize)),
        debug_(debug),
        leaves_(rec.logins.size(), false) {}

  // The number of entries handled: all but those a cut left unsent.
  int64_t run(const std::string& month) {
    cut_ = stopped();
    for (size_t i = 0; i < rec_.logins.size() && !cut_; ++i) {
      LoginOutcome o = parseLogin(rec_.user, rec_.logins[i], month);
      if (o.kind != LoginOutcome::Kind::Document) {
        logLine(o.report);
        count.AddMalformed();
        leave(i);
        continue;
      }
      if (dbs.mdb->documentSize(o.doc) > dbs.mdb->maxDocumentSize()) {
        logLine(tooLargeLine(o.doc, rec_.user));
        count.AddMalformed();
        leave(i);
        continue;
      }
      Batch& b = batchOf(o);
      b.entries.push_back(i);
      b.docs.push_back(std::move(o.doc));
      if (b.docs.size() >= batchSize_) send(b);
    }
    for (Batch& b : batches_) send(b);
    for (size_t i = 0; i < leaves_.size(); ++i) {
      if (leaves_[i]) result_->logins.push_back(rec_.logins[i]);
    }
    // The entries not sent stay; the user goes back so that a later pass
    // stores them.
    if (cut_) result_->cut = true;
    return handled_;
  }

 private:
  // A stop request, the run's health failed, or the user's lease was lost.
  bool stopped() const { return mustCut(rec_, running_); }

  void leave(size_t i) {
    leaves_[i] = true;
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
    b.target = o.currentMonth ? dbs.ll
                              : dbs.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
    return b;
  }

  void send(Batch& b) {
    if (b.docs.empty() || cut_) return;
    if (stopped()) {
      cut_ = true;
      return;
    }
    const std::vector<Error> results = dbs.mdb->insertMany(b.target, b.docs);
    for (size_t j = 0; j < b.docs.size(); ++j) {
      ++handled_;
      if (stored(rec_.user, b.currentMonth, b.fullName, b.docs[j], results[j], debug_)) {
        leaves_[b.entries[j]] = true;
      } else {
        // The entry stays in Redis and the remover puts the user back.
        result_->error = true;
      }
    }
    b.entries.clear();
    b.docs.clear();
  }

  const produced& rec_;
  consumed* result_;
  const std::atomic<bool>& running_;
  const size_t batchSize_;
  const bool debug_;
  std::vector<bool> leaves_;  // per entry: may be deleted from Redis
  std::vector<Batch> batches_;
  int64_t handled_ = 0;
  bool cut_ = false;  // a stop request came before a command
};

// One user's entries stored one insert at a time; the number handled.
int64_t storeEach(const produced& rec, consumed* result, const std::atomic<bool>& running,
                  const std::string& month, bool debug) {
  int64_t handled = 0;
  for (const std::string& entry : rec.logins) {
    if (mustCut(rec, running)) {
      result->cut = true;
      break;
    }
    ++handled;
    const LoginOutcome o = parseLogin(rec.user, entry, month);
    if (o.kind != LoginOutcome::Kind::Document) {
      logLine(o.report);
      count.AddMalformed();
      result->logins.push_back(entry);
      continue;
    }
    if (store(rec.user, o, debug)) {
      result->logins.push_back(entry);
    } else {
      // The entry stays in Redis and the remover puts the user back.
      result->error = true;
    }
  }
  return handled;
}

}  // namespace

void consumer(int64_t id, std::shared_ptr<const RunSettings> settings) {
  const std::shared_ptr<Slots> s = slots();
  const bool debug = settings->debug;
  while (std::optional<produced> rec = s->consume[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    consumed result;
    result.user = rec->user;
    result.cut = rec->putBack;
    result.unread = rec->unread;
    result.fullWindow =
        settings->window > 0 && static_cast<int64_t>(rec->logins.size()) == settings->window;
    result.lease = rec->lease;

    const int64_t handled =
        settings->batchSize > 1
            ? BatchedStore(*rec, &result, s->loop[id], settings->batchSize, debug)
                  .run(settings->month)
            : storeEach(*rec, &result, s->loop[id], settings->month, debug);

    count.AddLog(handled);
    if (debug) {
      writeOut(fmt::format(
          "CONS ({}): user={} logins={} in {} - active={}\n", id, escaped(rec->user), handled,
          formatDuration(std::chrono::steady_clock::now() - start), dbs.rdb->openCount()));
    }
    s->remove[id].send(std::move(result));
  }
}

}  // namespace vardek
