// The remover of one worker index: deletes the handled entries from the
// user's list, puts the user back into llindex when an insert failed, the
// user was cut or a whole window was read, renews the list's expiry,
// releases the user's lease, and marks the user finished.
#pragma once

#include <cstdint>
#include <memory>

namespace vardek {

struct RunContext;

// Serves remove[id] of ctx until the channel is closed (drainAndJoin of
// pipeline/run.h closes it; in a real run it waits until the process ends).
// Borrows a Redis connection per user.
void remover(int64_t id, std::shared_ptr<RunContext> ctx);

}  // namespace vardek
