// The consumer of one worker index: turns each entry of a produced record (one
// page of a user's list) into a document, stores it in the collection of its
// month and tells the remover of its index which entries may leave Redis.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/settings.h"

namespace vardek {

// Serves consume[id] until the channel is closed (drainAndJoin of
// pipeline/run.h closes it; in a real run it waits until the process ends).
// Needs the slots, count, dbs.mdb and dbs.ll in place; reads settings' debug,
// batchSize, once and month.
void consumer(int64_t id, std::shared_ptr<const RunSettings> settings);

}  // namespace vardek
