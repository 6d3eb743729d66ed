// The run timeout (-T 3s) during a run whose Redis went silent with users in
// flight: the run ends within the same bound as without it.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, MidRunTheRunTimeoutEndsTheRunWithinTheSameBound) {
  runSilent(Silence::MidRun, StopBy::Timeout);
}

}  // namespace
}  // namespace vardek
