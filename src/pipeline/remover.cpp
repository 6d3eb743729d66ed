// All of one user's commands are queued on the remover's own connection and
// flushed once: the "lrem"s first, then the "sadd" (only when an insert
// failed or a stop request cut the user short), then the "expire". Redis runs one connection's
// commands in order, so the handled entries are gone before the user is back in llindex where
// another producer could pop it. A user whose name was popped again during
// the pass (see inflight.h) goes back into llindex once the pass's commands
// are done.
//
// The replies of these commands are never examined. After each flush they
// are read and dropped, so that over a long run they pile up neither on the
// connection nor at the server. A connection that fails on the way marks the
// run as failed (Counter::SetFailure).
#include "pipeline/remover.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/logger.h"
#include "base/quote.h"
#include "pipeline/counter.h"
#include "pipeline/inflight.h"
#include "pipeline/slots.h"
#include "pipeline/waitgroup.h"
#include "stores/dbs.h"

namespace vardek {

void remover(int64_t id, std::shared_ptr<const RunSettings> settings) {
  const std::shared_ptr<Slots> s = slots();
  std::unique_ptr<RedisConn> conn = dbs.rdb->borrow();
  const bool debug = settings->debug;
  const std::string ttl =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings->expiry).count());

  while (std::optional<consumed> rec = s->remove[id].recv()) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& entry : rec->logins) conn->queue({"lrem", rec->user, "1", entry});

    if (rec->error || rec->cut) {
      if (debug) writeOut(fmt::format("SADD ({}): {}\n", id, escaped(rec->user)));
      conn->queue({"sadd", "llindex", rec->user});
      if (rec->error && count.GetErr() >= settings->errorLimit) {
        settings->onErrorLimit(fmt::format("error limit {} reached", settings->errorLimit));
      }
    }

    conn->queue({"expire", rec->user, ttl});
    // The replies themselves are dropped unread; only a connection that
    // could not carry the commands (no dial, lost, past its deadline) counts,
    // and it fails the run.
    Error err = conn->flush();
    if (!err) err = conn->discardReplies();
    if (err) count.SetFailure(err.message());
    // The pass ends only once its commands have been carried out: a producer
    // that claims the user from here on reads the list without the entries
    // handled here. A pop of the name since the claim took it out of llindex
    // again, also after this pass's own sadd went out, so it goes back in.
    if (inflight.release(rec->user)) {
      if (debug) writeOut(fmt::format("SADD ({}): {}\n", id, escaped(rec->user)));
      conn->queue({"sadd", "llindex", rec->user});
      err = conn->flush();
      if (!err) err = conn->discardReplies();
      if (err) count.SetFailure(err.message());
    }

    const auto n = static_cast<int64_t>(rec->logins.size());
    count.AddRem(n);
    if (debug) {
      writeOut(fmt::format("LREM ({}): {} - {} - {}\n", id, escaped(rec->user), n,
                           formatDuration(std::chrono::steady_clock::now() - start)));
    }
    wg.done();
    count.DelWG(id);
  }
}

}  // namespace vardek
