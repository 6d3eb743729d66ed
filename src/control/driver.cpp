#include "control/driver.h"

#include "control/startup.h"

namespace vardek {

int runDriver(int argc, char** argv) {
  startUp(argc, argv);
  return 0;
}

}  // namespace vardek
