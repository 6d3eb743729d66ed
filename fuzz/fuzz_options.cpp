// libFuzzer entry point; the target itself is in targets/options.h, shared with
// the corpus replay test.
#include <cstddef>
#include <cstdint>

#include "targets/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vardek::fuzz::fuzzOneOptions(data, size);
  return 0;
}
