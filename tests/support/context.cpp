/*
 * Packs the store handles into one RunStores, moving them rather than copying, and builds the
 * shared context from it, the index count and the settings.
 */
#include "support/context.h"

#include <utility>

namespace vardek::test {

std::shared_ptr<RunContext> runContext(int64_t n, std::shared_ptr<RedisPool> rdb,
                                       std::shared_ptr<MongoHandle> mdb, Collection ll,
                                       RunSettings settings) {
  return std::make_shared<RunContext>(n, RunStores{std::move(rdb), std::move(mdb), std::move(ll)},
                                      std::move(settings));
}

}  // namespace vardek::test
