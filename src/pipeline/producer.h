// The producer of one worker index: pops users from llindex, reads a window of
// each user's list and hands them to the consumer of its index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/settings.h"

namespace vardek {

// Runs producer id until llindex gives no user, loop[id] is cleared or the
// run's health failed, then sends true on done[id] and returns. Borrows a
// Redis connection per user. Needs the slots, count, wg, inflight, leases
// and dbs.rdb in place; reads settings' debug and window.
void producer(int64_t id, std::shared_ptr<const RunSettings> settings);

// %+v of a list of texts: "[a b c]", "[]" when empty.
std::string formatList(const std::vector<std::string>& items);

}  // namespace vardek
