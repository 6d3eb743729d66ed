// Start-up before the run: the derived defaults, the environment, the command
// line and the ends before any work (no program path, a refused argument, the
// usage line and the version line). Runs on the main thread before any other
// thread exists.
#pragma once

#include <optional>

#include "control/dbs.h"
#include "control/options.h"

namespace vardek {

// Fills opts and the endpoint fields of dbs from the environment (the server
// addresses of the VARDEK_* variables) and argv, the command line winning.
// Gives back none when the run goes on, or the status it ends with at once,
// its lines written: 1 when argv[0] is missing or empty or the working
// directory cannot be determined (one log line, on standard error since no
// log is open yet); 2 after an argument that cannot be read (its error line
// on standard error, then the usage line); 0 after the usage line of -h or
// -help and after the version line (-v).
std::optional<int> startUp(int argc, char** argv, Options* opts, Dbs* dbs);

}  // namespace vardek
