#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/logger.h"
#include "pipeline/counter.h"
#include "pipeline/login.h"
#include "pipeline/slots.h"
#include "stores/dbs.h"

namespace vardek {

namespace {

// Stores one document: in ll for the run's month, otherwise in the
// collection of its own month in the other months' database, whose full name
// the lines then carry. True when the entry may be deleted from Redis.
bool store(const std::string& user, const LoginOutcome& o, bool debug) {
  Collection other;
  if (!o.currentMonth) other = dbs.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
  const Collection& target = o.currentMonth ? dbs.ll : other;
  if (const Error err = dbs.mdb->insert(target, o.doc)) {
    logLine(o.currentMonth
                ? fmt::format("Insert error: {} - {}\n", err.message(), user)
                : fmt::format("Insert error: {} - {} - {}\n", err.message(), user, o.fullName));
    count.AddErr();
    return false;
  }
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
    result.lease = rec->lease;

    int64_t handled = 0;
    for (const std::string& entry : rec->logins) {
      // A lease that can no longer be counted on cuts the user between
      // entries: another copy may be reading the list now. What is stored so
      // far is deleted, the rest stays listed and the user goes back.
      if (rec->lease && rec->lease->lost()) {
        result.cut = true;
        break;
      }
      ++handled;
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

    count.AddLog(handled);
    if (debug) {
      writeOut(fmt::format("CONS ({}): user={} logins={} in {} - active={}\n", id, rec->user,
                           handled, formatDuration(std::chrono::steady_clock::now() - start),
                           dbs.rdb->openCount()));
    }
    s->remove[id].send(std::move(result));
  }
}

}  // namespace vardek
