#include <cstdlib>

#include "base/fatal_signal.h"
#include "control/driver.h"
#include "control/resources.h"
#include "stores/mongo.h"

// The consumers and removers never end: they wait on their channels until the
// process ends. Leaving through _Exit skips the static destructors, which
// would otherwise tear down the channels and stores under those threads.
// Nothing is lost by it: standard output and the log are unbuffered.
//
// Before anything else: the standard descriptors, so that no file or socket
// opened later takes their place, and the MongoDB driver's shared-memory
// file, so that no way out of the process leaves it behind. Then the line
// that a fatal signal leaves.
int main(int argc, char** argv) {
  vardek::openStandardDescriptors();
  vardek::installFatalSignalHandlers();
  vardek::dropDriverCounters();
  std::_Exit(vardek::runDriver(argc, argv));
}
