// All of one user's commands are queued on the remover's own connection and
// flushed once: the "lrem"s first, then the "sadd" (only when an insert
// failed), then the "expire". Redis runs one connection's commands in order,
// so the handled entries are gone before the user is back in llindex where
// another producer could pop it. A user whose name was popped again during
// the pass (see inflight.h) goes back into llindex once the pass's commands
// are done. With leases (pipeline/lease.h) the release of the user's lease
// follows the "expire" in the same write, and its reply is read: another
// copy may take the user from then on.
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
#include "pipeline/counter.h"
#include "pipeline/inflight.h"
#include "pipeline/lease.h"
#include "pipeline/slots.h"
#include "pipeline/waitgroup.h"
#include "stores/dbs.h"
#include "stores/redis_lease.h"

namespace vardek {
namespace {

// Sends what is queued with the release of the user's lease behind it, in one
// write and one round trip, and reads the release's reply: the lease goes
// only after the handled entries are gone from the list.
void release(RedisConn& conn, const consumed& rec) {
  LeaseReleased how{};
  const Error err =
      leaseReleaseReply(conn.command(leaseReleaseCommand(rec.user, leases.token())), &how);
  leases.drop(rec.lease);
  // The lease left to run out keeps other copies off the user until then,
  // and a mark on it waits for nobody: the run did not do its whole job.
  if (err) {
    count.SetFailure(err.message());
    return;
  }
  if (how == LeaseReleased::NotOurs) Leases::lose(*rec.lease, "release: held by another copy");
}

}  // namespace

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
      if (debug) writeOut(fmt::format("SADD ({}): {}\n", id, rec->user));
      conn->queue({"sadd", "llindex", rec->user});
      if (rec->error && count.GetErr() >= settings->errorLimit) {
        settings->onErrorLimit(fmt::format("error limit {} reached", settings->errorLimit));
      }
    }

    conn->queue({"expire", rec->user, ttl});
    // The replies themselves are dropped unread; only a connection that
    // could not carry the commands (no dial, lost, past its deadline) counts,
    // and it fails the run.
    Error err;
    if (rec->lease) {
      release(*conn, *rec);
    } else {
      err = conn->flush();
      if (!err) err = conn->discardReplies();
    }
    if (err) count.SetFailure(err.message());
    // The pass ends only once its commands have been carried out: a producer
    // that claims the user from here on reads the list without the entries
    // handled here. A pop of the name since the claim took it out of llindex
    // again, also after this pass's own sadd went out, so it goes back in.
    if (inflight.release(rec->user)) {
      if (debug) writeOut(fmt::format("SADD ({}): {}\n", id, rec->user));
      conn->queue({"sadd", "llindex", rec->user});
      err = conn->flush();
      if (!err) err = conn->discardReplies();
      if (err) count.SetFailure(err.message());
    }

    const auto n = static_cast<int64_t>(rec->logins.size());
    count.AddRem(n);
    if (debug) {
      writeOut(fmt::format("LREM ({}): {} - {} - {}\n", id, rec->user, n,
                           formatDuration(std::chrono::steady_clock::now() - start)));
    }
    wg.done();
    count.DelWG(id);
  }
}

}  // namespace vardek
