// Runs whose path to Redis goes silent, one row per silence and the stop
// that comes while the run waits for the limit:
//
// - at the dial, the connect neither completes nor is refused: every
//   worker's dial fails at the connect limit, so every producer ends without
//   a user and the run ends after the limit as a failed run; a stop request
//   while the dials wait changes nothing of that;
// - from the first command, the connections are accepted and nothing ever
//   answers: each producer's first "spop" fails at the I/O deadline, and the
//   run ends after it as a failed run, with nothing popped and nothing
//   stored;
// - in the middle of a run under -c 4, with users in flight: the producers'
//   and removers' commands fail at the I/O deadline, the users in flight
//   drain into MongoDB, and the run ends a deadline after the silence as a
//   failed run, nothing lost; SIGTERM or the run timeout is not honoured
//   while the workers wait, and the stop's grace period after it shuts the
//   Redis sockets down and ends the run, before the deadline.
#include "support/silent.h"

namespace vardek {
namespace {

using test::faults::Silence;
using test::faults::StopBy;

struct Row {
  const char* name;
  Silence silence;
  StopBy stopBy;
};

class SilentRedisTable : public test::faults::SilentRedis,
                         public ::testing::WithParamInterface<Row> {};

TEST_P(SilentRedisTable, RunEndsAtTheLimitAndLosesNothing) {
  runSilent(GetParam().silence, GetParam().stopBy);
}

const Row kRows[] = {
    {"AtTheDialTheRunEndsAfterTheConnectLimit", Silence::AtDial, StopBy::None},
    {"AtTheDialSigtermEndsTheRunWithinTheSameBound", Silence::AtDial, StopBy::Sigterm},
    {"AtTheDialTheRunTimeoutEndsTheRunWithinTheSameBound", Silence::AtDial, StopBy::Timeout},
    {"FromTheFirstCommandTheRunEndsAfterTheDeadline", Silence::FromStart, StopBy::None},
    {"MidRunTheRunEndsAfterTheDeadlineAndLosesNothing", Silence::MidRun, StopBy::None},
    {"MidRunSigtermEndsTheRunAtTheStopsGracePeriod", Silence::MidRun, StopBy::Sigterm},
    {"MidRunTheRunTimeoutEndsTheRunAtTheStopsGracePeriod", Silence::MidRun, StopBy::Timeout},
};

INSTANTIATE_TEST_SUITE_P(SilenceAndStop, SilentRedisTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vardek
