// libFuzzer entry point; the target itself is in targets/login.h, shared with
// the corpus replay test.
#include <cstddef>
#include <cstdint>

#include "targets/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vardek::fuzz::fuzzOneLogin(data, size);
  return 0;
}
