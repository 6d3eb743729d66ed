#include "control/startup.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/logger.h"
#include "control/options.h"
#include "stores/dbs.h"

namespace vardek {
namespace {

constexpr int kStatusUsageError = 2;

}  // namespace

void startUp(int argc, char** argv) {
  // Without argv[0] there is no program path to take the defaults from. Linux
  // hands a program started with an empty argument vector a single empty
  // argv[0], so that counts as missing too.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    logLine("argv[0] is missing or empty: no program path to derive the defaults from");
    std::exit(1);
  }
  if (Error err = deriveDefaults(&opts, argv[0])) {
    logLine(err.message());
    std::exit(1);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = parseArgs(args, &opts, &dbs);
  if (parsed.next == ParseResult::Next::Usage) {
    // A refused argument is a usage error (status 2), so that a typo in a
    // scheduled command line does not pass for a successful run; -h is not.
    if (!parsed.errorLine.empty()) {
      writeErr(parsed.errorLine);
      usage(kStatusUsageError);
    }
    usage(0);
  }
  if (opts.Version) {
    writeOut(versionLine(argv[0]));
    std::exit(0);
  }
}

}  // namespace vardek
