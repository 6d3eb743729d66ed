#include "pipeline/producer.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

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

std::string formatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

namespace {

// A line that goes to the log always and to standard output in debug runs.
void logAndDebugOut(bool debug, const std::string& line) {
  if (debug) writeOut(line);
  logLine(line);
}

}  // namespace

void producer(int64_t id, std::shared_ptr<const RunSettings> settings) {
  const bool debug = settings->debug;
  const std::shared_ptr<Slots> s = slots();
  std::unique_ptr<RedisConn> conn = dbs.rdb->borrow();
  // A dial that failed fails the run, also when a stop request that came
  // while it waited ends the loop before any "spop" could report it.
  if (conn->failure()) count.SetFailure(conn->failure().message());
  const std::string window = std::to_string(settings->window);

  while (s->loop[id].load()) {
    const auto start = std::chrono::steady_clock::now();
    std::string user;
    Error err = replyText(conn->command({"spop", "llindex"}), &user);
    if (err) {
      logAndDebugOut(debug, fmt::format("LLINDEX empty: {}\n", err.message()));
      // The null reply of an empty set is the normal end; any other error
      // (no connection, NOAUTH, llindex of another type) means the run could
      // not do its job.
      if (!isNilError(err)) count.SetFailure(err.message());
      break;
    }
    // Popped again while another worker of this process handles it: not
    // handed on and not counted; that pass puts the name back as it ends.
    if (!inflight.claim(user)) continue;

    std::vector<std::string> logins;
    std::shared_ptr<Lease> lease;
    if (leases.on()) {
      // The lease and the read in one round trip and one atomic step.
      const auto sentAt = std::chrono::steady_clock::now();
      LeaseAcquired got;
      err = leaseAcquireReply(
          conn->command(leaseAcquireCommand(user, leases.token(), leases.millis(), window)), &got);
      if (!err && !got.held) {
        // Another copy handles the user: not read, not handed on and not
        // counted; the mark left makes that copy put the name back as its
        // pass ends, which also answers a pop of the name meanwhile here.
        if (debug) writeOut(fmt::format("LEASE ({}): {} - held by another copy\n", id, user));
        inflight.release(user);
        continue;
      }
      if (got.held) {
        lease = leases.hold(user, sentAt);
        logins = std::move(got.logins);
        err = got.listError;
      }
    } else {
      err = replyList(conn->command({"lrange", user, "1", window}), &logins);
    }
    if (err) {
      logins.clear();
      // The user has already left llindex: the line names it, so that an
      // operator can put it back. An error reply (a key of another type) is
      // this user's own problem; a lost connection fails the run.
      logAndDebugOut(
          debug, fmt::format("LRANGE: {} - {} - {}\n", err.message(), formatList(logins), user));
      if (isConnectionError(err)) count.SetFailure(err.message());
    }

    if (debug) {
      writeOut(fmt::format("PROD ({}): user={} login={} in {} - conn={}\n", id, user, logins.size(),
                           formatDuration(std::chrono::steady_clock::now() - start),
                           dbs.rdb->openCount()));
    }

    // Counted before the hand-off, so once the worker run has every done
    // signal, every user handed out is already in the wait group.
    count.AddUser();
    wg.add(1);
    count.AddWG(id);
    s->consume[id].send(produced{std::move(user), std::move(logins), std::move(lease)});
  }

  s->done[id].send(true);
  conn->release();
}

}  // namespace vardek
