#include "pipeline/consumer.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/logger.h"
#include "control/options.h"
#include "pipeline/counter.h"
#include "pipeline/login.h"
#include "pipeline/slots.h"
#include "stores/dbs.h"

namespace vardek {

namespace {

// Stores one document; true when the entry may be deleted from Redis.
bool store(const std::string& user, const LoginOutcome& o) {
  if (o.currentMonth) {
    const Error err = dbs.mdb->insert(dbs.ll, o.doc);
    if (err) {
      logLine(fmt::format("Insert error: {} - {}\n", err.message(), user));
      count.AddErr();
      return false;
    }
    if (opts.Debug) logLine(fmt::format("{}\n", formatLogin(o.doc)));
    return true;
  }
  const Collection c = dbs.mdb->collection(std::string(kOtherMonthDatabase), o.collection);
  const Error err = dbs.mdb->insert(c, o.doc);
  if (err) {
    logLine(fmt::format("Insert error: {} - {} - {}\n", err.message(), user, c.fullName));
    count.AddErr();
    return false;
  }
  if (opts.Debug) logLine(fmt::format("{} - {}\n", c.fullName, formatLogin(o.doc)));
  return true;
}

}  // namespace

void consumer(int64_t id) {
  const std::shared_ptr<Slots> s = slots();
  while (std::optional<produced> rec = s->consume[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    consumed result;
    result.user = rec->user;

    for (const std::string& entry : rec->logins) {
      const LoginOutcome o = parseLogin(rec->user, entry, opts.Month);
      if (o.kind != LoginOutcome::Kind::Document) {
        logLine(o.report);
        result.logins.push_back(entry);
        continue;
      }
      if (store(rec->user, o)) {
        result.logins.push_back(entry);
      } else {
        // The entry stays in Redis and the remover puts the user back.
        result.error = true;
      }
    }

    count.AddLog(static_cast<int64_t>(rec->logins.size()));
    if (opts.Debug) {
      writeOut(fmt::format(
          "CONS ({}): user={} logins={} in {} - active={}\n", id, rec->user, rec->logins.size(),
          formatDuration(std::chrono::steady_clock::now() - start), dbs.rdb->openCount()));
    }
    s->remove[id].send(std::move(result));
  }
}

}  // namespace vardek
