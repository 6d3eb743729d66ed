// The run timeout (-T 3s) during a run whose Redis went silent with users in
// flight: 15 s after the stop the Redis sockets are shut down and the run
// ends, before the deadline.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, MidRunTheRunTimeoutEndsTheRunAtTheStopsGracePeriod) {
  runSilent(Silence::MidRun, StopBy::Timeout);
}

}  // namespace
}  // namespace vardek
