// A run's context for the tests of the workers: n worker indexes over the
// given stores, as the run driver fills one.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/context.h"

namespace vardek::test {

std::shared_ptr<RunContext> runContext(int64_t n, std::shared_ptr<RedisPool> rdb,
                                       std::shared_ptr<MongoHandle> mdb = nullptr,
                                       Collection ll = {}, RunSettings settings = {});

}  // namespace vardek::test
