// RunSettings: what the workers of one run need to know besides the stores.
// A plain value, kept in the run's context and unchanged while workers run.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"

namespace vardek {

// What the workers of one run need to know; a plain value, filled by the run
// driver from the options (or by a test or the benchmark directly).
struct RunSettings {
  // Debug lines on standard output (and the stored documents in the log).
  bool debug = false;
  // Last index of each user's list window read by lrange (MaxLogins): -1 reads
  // to the end; index 0, the list's head element, is never read. A positive
  // window read whole puts the user back into llindex for the rest. A
  // negative one -k leaves the list's last k - 1 entries to a later pass.
  int64_t window = -1;
  // The most entries of one page of a user's list (pipeline/pass.h): read,
  // stored and deleted before the next page is read.
  int64_t pageSize = 1000;
  // The bytes of entries a page is planned to hold (pipeline/page_plan.h):
  // the next page asks for fewer entries when the last one read had large
  // ones. At most three pages are in flight per worker index (one read, one
  // stored, one deleted), so an index holds about three times this. Zero or
  // less plans by pageSize alone.
  int64_t pageBytes = 4 << 20;
  // -once: every document gets an _id derived from its entry
  // (stores/mongo_login.h), so that an entry stored again is refused.
  bool once = false;
  // The run's month key (YYMM): entries of that month go to the context's ll.
  std::string month;
  // Expiry renewed on each handled user's list (whole seconds of it).
  Duration expiry = std::chrono::hours(11688);  // 487 days
  // Documents per insert command: 1 inserts each entry on its own, more
  // send a user's documents of one collection in commands of up to this many.
  int64_t batchSize = 1;
  // Once this many documents have failed to store, the consumer whose store
  // reached it fails the run's health as MongoDB's (pipeline/consumer.h).
  int64_t errorLimit = 100;
  // The per-user lease's lifetime in Redis (pipeline/lease.h); zero takes no
  // lease, and the commands are those of a run without it.
  Duration lease{0};
  // The run's token, of its leases and its records of popped users; a new
  // one for this host when empty.
  std::string leaseToken;
  // How long the record of a popped user waits for its renewal before it
  // comes due (pipeline/popped.h).
  Duration popDue = std::chrono::seconds(60);
};

}  // namespace vardek
