// Redis silent from the first command: the connections are accepted and
// nothing ever answers. Each producer's first "spop" fails at the I/O
// deadline, and the run ends after about 60 s as a failed run, with nothing
// popped and nothing stored.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

using SilentRedis = test::faults::SilentRedis;

TEST_F(SilentRedis, FromTheFirstCommandTheRunEndsAfterTheDeadline) {
  runSilent(Silence::FromStart, StopBy::None);
}

}  // namespace
}  // namespace vardek
