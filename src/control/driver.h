// The run driver: the main routine that wires one run together.
#pragma once

namespace vardek {

// Runs one whole run and returns the process status of the normal end;
// every failure before the workers start ends the process itself.
int runDriver(int argc, char** argv);

}  // namespace vardek
