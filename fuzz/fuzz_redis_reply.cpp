// libFuzzer entry point; the target itself is in targets/redis_reply.h, shared with
// the corpus replay test.
#include <cstddef>
#include <cstdint>

#include "targets/redis_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vardek::fuzz::fuzzOneRedisReply(data, size);
  return 0;
}
