#include <chrono>

#include "base/fatal_signal.h"
#include "control/dbs.h"
#include "control/driver.h"
#include "control/resources.h"
#include "control/run_end.h"
#include "control/run_grace.h"
#include "pipeline/popped.h"
#include "stores/mongo.h"

// The run, and then the one way out of the process (control/run_end.h),
// which skips the static destructors under the threads still waiting.
//
// Before anything else: the standard descriptors, so that no file or socket
// opened later takes their place, and the MongoDB driver's shared-memory
// file, so that no way out of the process leaves it behind. Then the line
// that a fatal signal leaves.
//
// The test build of the program (tests/CMakeLists.txt, never installed)
// compiles this file with VARDEK_TEST_LIMITS and shortened store limits,
// grace period and due time of a popped user's record, so
// that the tests that only need a limit to pass, not its length, wait
// seconds; the program itself always runs with the stores' own limits.
int main(int argc, char** argv) {
  vardek::openStandardDescriptors();
  vardek::installFatalSignalHandlers();
  vardek::dropDriverCounters();
  vardek::RunLimits limits;
#ifdef VARDEK_TEST_LIMITS
  limits.redis.connectTimeoutMs = VARDEK_TEST_REDIS_CONNECT_MS;
  limits.redis.ioTimeoutMs = VARDEK_TEST_REDIS_IO_MS;
  limits.mongoDialMs = VARDEK_TEST_MONGO_DIAL_MS;
  limits.grace = std::chrono::milliseconds(VARDEK_TEST_STOP_GRACE_MS);
  limits.popDue = std::chrono::milliseconds(VARDEK_TEST_POP_DUE_MS);
#endif
  vardek::endRun(vardek::runDriver(argc, argv, limits));
}
