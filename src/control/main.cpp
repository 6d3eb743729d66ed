#include "control/driver.h"

int main(int argc, char** argv) { return vardek::runDriver(argc, argv); }
