#include <cstdlib>

#include "control/driver.h"

// The consumers and removers never end: they wait on their channels until the
// process ends. Leaving through _Exit skips the static destructors, which
// would otherwise tear down the channels and stores under those threads.
// Nothing is lost by it: standard output and the log are unbuffered.
int main(int argc, char** argv) { std::_Exit(vardek::runDriver(argc, argv)); }
