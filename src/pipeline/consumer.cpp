// With a batch size of 1 each document is one insert, made and answered
// before the next entry is read. With more, the documents of one user are
// gathered per target collection and sent with insertMany in commands of up
// to that many: a collection's batch goes out when it is full, and whatever
// is left of every collection once all entries are read, in the order the
// collections first appeared. The order of the entries that leave Redis
// stays the input order. A stop request is taken before each command: the
// entries of the commands answered so far leave the list, the rest stay,
// and the user goes back into llindex.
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
#include "pipeline/login.h"
#include "pipeline/slots.h"
#include "stores/dbs.h"

namespace vardek {

namespace {

// What became of one document: its lines and its count. True when the entry
// may be deleted from Redis.
bool stored(const std::string& user, bool currentMonth, const std::string& fullName,
            const MongoLogin& doc, const Error& err, bool debug) {
  if (err) {
    logLine(currentMonth
                ? fmt::format("Insert error: {} - {}\n", escaped(err.message()), escaped(user))
                : fmt::format("Insert error: {} - {} - {}\n", escaped(err.message()), escaped(user),
                              fullName));
    count.AddErr();
    return false;
  }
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

  void run(const std::string& month) {
    for (size_t i = 0; i < rec_.logins.size() && !cut_; ++i) {
      LoginOutcome o = parseLogin(rec_.user, rec_.logins[i], month);
      if (o.kind != LoginOutcome::Kind::Document) {
        logLine(o.report);
        leaves_[i] = true;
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
    // The entries not yet stored stay; the user goes back so that a later
    // pass stores them.
    result_->cut = cut_;
  }

 private:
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
    if (!running_.load()) {
      cut_ = true;
      return;
    }
    const std::vector<Error> results = dbs.mdb->insertMany(b.target, b.docs);
    for (size_t j = 0; j < b.docs.size(); ++j) {
      if (stored(rec_.user, b.currentMonth, b.fullName, b.docs[j], results[j], debug_)) {
        leaves_[b.entries[j]] = true;
      } else {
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
  bool cut_ = false;  // a stop request came before a command
};

}  // namespace

void consumer(int64_t id, std::shared_ptr<const RunSettings> settings) {
  const std::shared_ptr<Slots> s = slots();
  const bool debug = settings->debug;
  while (std::optional<produced> rec = s->consume[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    consumed result;
    result.user = rec->user;

    if (settings->batchSize > 1) {
      BatchedStore(*rec, &result, s->loop[id], settings->batchSize, debug).run(settings->month);
    } else {
      for (const std::string& entry : rec->logins) {
        const LoginOutcome o = parseLogin(rec->user, entry, settings->month);
        if (o.kind != LoginOutcome::Kind::Document) {
          logLine(o.report);
          result.logins.push_back(entry);
          continue;
        }
        if (store(rec->user, o, debug)) {
          result.logins.push_back(entry);
        } else {
          // The entry stays in Redis and the remover puts the user back.
          result.error = true;
        }
      }
    }

    count.AddLog(static_cast<int64_t>(rec->logins.size()));
    if (debug) {
      writeOut(fmt::format("CONS ({}): user={} logins={} in {} - active={}\n", id,
                           escaped(rec->user), rec->logins.size(),
                           formatDuration(std::chrono::steady_clock::now() - start),
                           dbs.rdb->openCount()));
    }
    s->remove[id].send(std::move(result));
  }
}

}  // namespace vardek
