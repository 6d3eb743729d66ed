#include "control/startup.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/logger.h"
#include "control/dbs.h"
#include "control/defaults.h"
#include "control/options.h"
#include "control/status.h"

namespace vardek {

std::optional<int> startUp(int argc, char** argv, Options* opts, Dbs* dbs) {
  // Without argv[0] there is no program path to take the defaults from. Linux
  // hands a program started with an empty argument vector a single empty
  // argv[0], so that counts as missing too.
  detectJournal(std::getenv("JOURNAL_STREAM"));
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    logLine("argv[0] is missing or empty: no program path to derive the defaults from",
            Priority::Error);
    return status::kNoProgramPath;
  }
  if (Error err = deriveDefaults(opts, argv[0]); !err.ok()) {
    logLine(err.message(), Priority::Error);
    return status::kNoProgramPath;
  }
  // The server addresses may come from the environment, which, unlike the
  // command line, other local users cannot read; the command line wins.
  ParseResult parsed = applyEnvironment(
      [](const char* name) -> const char* { return std::getenv(name); }, opts, dbs);
  if (parsed.next == ParseResult::Next::Run) {
    std::vector<std::string> args(argv + 1, argv + argc);
    parsed = parseArgs(args, opts, dbs);
  }
  if (parsed.next == ParseResult::Next::Usage) {
    // A refused argument is a usage error (status 2), so that a typo in a
    // scheduled command line does not pass for a successful run; -h is not.
    if (!parsed.errorLine.empty()) writeErr(parsed.errorLine);
    writeOut(usageText());
    return parsed.errorLine.empty() ? status::kOk : status::kUsage;
  }
  if (opts->Version) {
    writeOut(versionLine(argv[0]));
    return status::kOk;
  }
  return std::nullopt;
}

}  // namespace vardek
