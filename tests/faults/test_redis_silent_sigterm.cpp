// SIGTERM during a run whose Redis went silent with users in flight: the
// stop request cannot cut the workers' reads short, and the run ends within
// the same bound as without it.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, MidRunSigtermEndsTheRunWithinTheSameBound) {
  runSilent(Silence::MidRun, StopBy::Sigterm);
}

}  // namespace
}  // namespace vardek
