// The soak's command line:
//   vardek_soak [--duration S] [--seed N] [--once] [--hosts N] [--users N]
//               [--rate LOGINS/S] [--faults all|none|kind,...] [--binary PATH]
//               [--plan C,B,T] [--expect ROW] [--strict-merge] [--keep]
// See soak.h; scripts/soak builds and runs it.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "soak.h"
#include "support/process.h"

namespace {

using vardek::soak::SoakOptions;

bool parse(int argc, char** argv, SoakOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string v = hasValue ? argv[i + 1] : "";
    if (a == "--once") {
      o->once = true;
    } else if (a == "--strict-merge") {
      o->strictMerge = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (!hasValue) {
      fmt::print(stderr, "soak: {} needs a value or is unknown\n", a);
      return false;
    } else if (a == "--duration") {
      o->duration = std::stod(v), ++i;
    } else if (a == "--seed") {
      o->seed = std::stoull(v), ++i;
    } else if (a == "--hosts") {
      o->hosts = std::stoi(v), ++i;
    } else if (a == "--users") {
      o->users = std::stoi(v), ++i;
    } else if (a == "--rate") {
      o->loginsPerSecond = std::stod(v), ++i;
    } else if (a == "--binary") {
      o->binary = v, ++i;
    } else if (a == "--plan") {
      o->plan = v, ++i;
    } else if (a == "--expect") {
      o->expect = v, ++i;
    } else if (a == "--faults") {
      std::string bad;
      if (!vardek::soak::parseFaults(v, &o->faults, &bad)) {
        fmt::print(stderr, "soak: unknown fault {}\n", bad);
        return false;
      }
      ++i;
    } else {
      fmt::print(stderr, "soak: unknown option {}\n", a);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions o;
  o.binary = vardek::test::kTestLimitsBinary;
  if (!parse(argc, argv, &o)) return 2;
  if (o.hosts < 1 || o.users < 1 || o.loginsPerSecond <= 0) {
    fmt::print(stderr, "soak: hosts, users and rate must be positive\n");
    return 2;
  }
  return vardek::soak::runSoak(o);
}
