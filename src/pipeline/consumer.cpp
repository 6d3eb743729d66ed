#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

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

// Stores one document: in ll for the run's month, otherwise in the
// collection of its own month in the other months' database, whose full name
// the lines then carry. True when the entry may be deleted from Redis: it was
// stored, it was already stored (a duplicate key), or no server could ever
// store it (too large, reported once like a malformed entry).
bool store(const std::string& user, const LoginOutcome& o, bool debug) {
  Collection other;
  if (!o.currentMonth) other = dbs.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
  const Collection& target = o.currentMonth ? dbs.ll : other;
  const Error err = dbs.mdb->insert(target, o.doc);
  if (err && err.code() == kMongoDuplicate) {
    count.AddDup();
  } else if (err && err.code() == kMongoTooLarge) {
    logLine(fmt::format("Login too large: {} bytes - {}\n", dbs.mdb->documentSize(o.doc),
                        escaped(user)));
    count.AddMalformed();
    return true;
  } else if (err) {
    logLine(o.currentMonth
                ? fmt::format("Insert error: {} - {}\n", escaped(err.message()), escaped(user))
                : fmt::format("Insert error: {} - {} - {}\n", escaped(err.message()), escaped(user),
                              o.fullName));
    count.AddErr(err.message());
    if (err.code() == kMongoLost) health.fail(Health::Store::Mongo, err.message());
    return false;
  }
  count.AddStored();
  if (debug) {
    logLine(o.currentMonth ? fmt::format("{}\n", formatLogin(o.doc))
                           : fmt::format("{} - {}\n", o.fullName, formatLogin(o.doc)));
  }
  return true;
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

    int64_t handled = 0;
    for (const std::string& entry : rec->logins) {
      // A stop request, or a failed store (which makes one, but is seen
      // here first), cuts the user between entries: what is stored so far
      // is deleted, the rest stays listed, and the user goes back into
      // llindex. So the drain after a stop takes at most one insert per
      // worker index. So does a lease that can no longer be counted on:
      // another copy may be reading the list now.
      const bool leaseLost = rec->lease && rec->lease->lost();
      if (!s->loop[id].load() || !health.ok() || leaseLost) {
        // Logged once per lease: a renewal that found it gone said so first.
        if (leaseLost) Leases::lose(*rec->lease, "not renewed in time");
        result.cut = true;
        break;
      }
      ++handled;
      const LoginOutcome o = parseLogin(rec->user, entry, settings->month);
      if (o.kind != LoginOutcome::Kind::Document) {
        logLine(o.report);
        count.AddMalformed();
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
