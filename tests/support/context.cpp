#include "support/context.h"

#include <utility>

namespace vardek::test {

std::shared_ptr<RunContext> runContext(int64_t n, std::shared_ptr<RedisPool> rdb,
                                       std::shared_ptr<MongoHandle> mdb, Collection ll) {
  auto ctx = std::make_shared<RunContext>(n);
  ctx->rdb = std::move(rdb);
  ctx->mdb = std::move(mdb);
  ctx->ll = std::move(ll);
  return ctx;
}

}  // namespace vardek::test
