// libFuzzer entry point; the target itself is in targets/redis_address.h, shared with
// the corpus replay test.
#include <cstddef>
#include <cstdint>

#include "targets/redis_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vardek::fuzz::fuzzOneRedisAddress(data, size);
  return 0;
}
