// SIGTERM during a run whose Redis went silent with users in flight: the
// stop request is not honoured while the workers wait, and 15 s after it
// the Redis sockets are shut down and the run ends, before the deadline.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, MidRunSigtermEndsTheRunAtTheStopsGracePeriod) {
  runSilent(Silence::MidRun, StopBy::Sigterm);
}

}  // namespace
}  // namespace vardek
