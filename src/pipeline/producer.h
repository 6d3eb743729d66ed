// The producer of one worker index: pops users from llindex, reads a window of
// each user's list page by page (pipeline/pass.h) and hands the pages to the
// consumer of its index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vardek {

class RedisConn;
struct RunContext;

// Runs producer id of ctx until llindex gives no user, the stop request
// cleared flag id or the run's health failed, then sends true on done[id] and
// returns. Borrows a Redis connection per page. A user of more than one page
// holds the producer until the remover has deleted each page's entries.
void producer(int64_t id, std::shared_ptr<RunContext> ctx);

// Puts the users that the producers popped and did not start back into
// llindex, their records cleared, in one script; when it fails, each is
// named ("Not back in llindex: <user> - <error>") and the run fails. A stop
// does this as each producer ends, and the worker run once more at the end.
void putBackQueue(RunContext& c, RedisConn& conn);

// %+v of a list of texts: "[a b c]", "[]" when empty.
std::string formatList(const std::vector<std::string>& items);

}  // namespace vardek
