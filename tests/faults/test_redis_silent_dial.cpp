// Redis silent at the dial: the connect neither completes nor is refused.
// Every worker's dial fails at the connect limit, so every producer ends
// without a user and the run ends after about 10 s as a failed run; a stop
// request while the dials wait changes nothing of that.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, AtTheDialTheRunEndsAfterTheConnectLimit) {
  runSilent(Silence::AtDial, StopBy::None);
}

TEST_F(SilentRedis, AtTheDialSigtermEndsTheRunWithinTheSameBound) {
  runSilent(Silence::AtDial, StopBy::Sigterm);
}

TEST_F(SilentRedis, AtTheDialTheRunTimeoutEndsTheRunWithinTheSameBound) {
  runSilent(Silence::AtDial, StopBy::Timeout);
}

}  // namespace
}  // namespace vardek
