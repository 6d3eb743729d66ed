#include "pipeline/context.h"

namespace vardek {

RunContext::RunContext(int64_t n) : stop(n), slots(n) {
  count.init(n);
}

}  // namespace vardek
