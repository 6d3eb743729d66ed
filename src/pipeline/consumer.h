// The consumer of one worker index: turns each entry of a produced record (one
// page of a user's list) into a document, stores it in the collection of its
// month and tells the remover of its index which entries may leave Redis.
#pragma once

#include <cstdint>
#include <memory>

namespace vardek {

struct RunContext;

// Serves consume[id] of ctx until the channel is closed (drainAndJoin of
// pipeline/worker_run.h closes it; in a real run it waits until the process ends).
void consumer(int64_t id, std::shared_ptr<RunContext> ctx);

// For the grace period of a stop not honoured while MongoDB inserts wait
// (control/run_grace.h), while Redis is healthy: takes over every consumer
// of ctx whose insert is on its way (pipeline/page_watch.h), and ends its
// pass and that of the page waiting at its hand-off as their remover would
// end a cut pass (remover.h: endPassInPlace), one flush each on one
// connection, its replies read within the Redis I/O limit: the entries
// whose inserts were acknowledged are deleted, the user goes back into
// llindex and its lease is released. Stops at the first Redis failure; the
// users not put back stay in ctx.inflight. Called once, from one thread.
void putBackStuckPasses(RunContext& ctx);

}  // namespace vardek
