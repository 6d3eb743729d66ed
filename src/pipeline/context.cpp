#include "pipeline/context.h"

namespace vardek {

RunContext::RunContext(int64_t n) : stop(n), wg(n), slots(n), watches(n) {}

}  // namespace vardek
