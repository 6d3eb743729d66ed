// The remover of one worker index: deletes the handled entries from the
// user's list, puts the user back into llindex when an insert failed, the
// user was cut or a whole window was read, renews the list's expiry,
// releases the user's lease, and marks the user finished.
#pragma once

#include <cstdint>
#include <memory>

namespace vardek {

struct RunContext;
struct consumed;
class RedisConn;

// Serves remove[id] of ctx until the channel is closed (drainAndJoin of
// pipeline/worker_run.h closes it; in a real run it waits until the process ends).
// Borrows a Redis connection per user.
void remover(int64_t id, std::shared_ptr<RunContext> ctx);

// Ends the pass of rec, a page of worker index id whose remover will never
// see it, on conn as remover id ends a pass's last page: the same commands
// in one flush (the user back into llindex, since the pass was cut), the
// lease's release, the user's end in the in-flight table, the word to its
// producer, and the "Not back in llindex" line when the sadd was not
// confirmed. The entries deleted. For the grace period (pipeline/consumer.h).
int64_t endPassInPlace(RunContext& ctx, int64_t id, RedisConn& conn, consumed& rec);

}  // namespace vardek
