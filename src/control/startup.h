// Start-up before the run: the derived defaults, the command line and the two
// outcomes that end the process before any work (the usage line and the
// version line). Runs on the main thread before any other thread exists.
#pragma once

namespace vardek {

// Fills opts and the endpoint fields of dbs from argv. Ends the process:
// with status 1 when the working directory cannot be determined or argv[0] is
// missing or empty (one log line on standard error); with status 0 after the usage line
// (-h, -help, or an argument that cannot be read, whose error line goes to
// standard error first) and after the version line (-v).
void startUp(int argc, char** argv);

}  // namespace vardek
