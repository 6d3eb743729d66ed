// The consumer of one worker index: turns each entry of a produced record (one
// page of a user's list) into a document, stores it in the collection of its
// month and tells the remover of its index which entries may leave Redis.
#pragma once

#include <cstdint>
#include <memory>

namespace vardek {

struct RunContext;

// Serves consume[id] of ctx until the channel is closed (drainAndJoin of
// pipeline/run.h closes it; in a real run it waits until the process ends).
void consumer(int64_t id, std::shared_ptr<RunContext> ctx);

}  // namespace vardek
