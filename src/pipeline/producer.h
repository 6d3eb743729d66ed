// The producer of one worker index: pops users from llindex, reads a window of
// each user's list page by page (pipeline/pass.h) and hands the pages to the
// consumer of its index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/settings.h"

namespace vardek {

// Runs producer id until llindex gives no user, loop[id] is cleared or the
// run's health failed, then sends true on done[id] and returns. Borrows a
// Redis connection per page. Needs the slots, count, wg, inflight, leases
// and dbs.rdb in place; reads settings' debug, window and pageSize. A user
// of more than one page holds the producer until the remover has deleted
// each page's entries.
void producer(int64_t id, std::shared_ptr<const RunSettings> settings);

// %+v of a list of texts: "[a b c]", "[]" when empty.
std::string formatList(const std::vector<std::string>& items);

}  // namespace vardek
