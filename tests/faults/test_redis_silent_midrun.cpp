// Redis goes silent in the middle of a run under -c 4, with users in flight:
// the producers' and removers' commands fail at the I/O deadline, the users
// in flight drain into MongoDB, and the run ends about 60 s after the
// silence as a failed run; nothing is lost.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, MidRunTheRunEndsAfterTheDeadlineAndLosesNothing) {
  runSilent(Silence::MidRun, StopBy::None);
}

}  // namespace
}  // namespace vardek
