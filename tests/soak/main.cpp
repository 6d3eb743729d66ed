// The soak's command line:
//   vardek_soak [--duration S] [--seed N] [--once] [--hosts N] [--users N]
//               [--rate LOGINS/S] [--faults all|none|kind,...] [--binary PATH]
//               [--plan C,B,T] [--expect ROW] [--strict-merge] [--keep]
//               [--redis single|sentinel|cluster] [--store sqlite|postgresql]
// See soak.h; scripts/soak builds and runs it.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "soak.h"
#include "support/process.h"

namespace {

using vardek::soak::SoakOptions;

// The fault list is read once the topology is known, whatever the order.
bool parse(int argc, char** argv, SoakOptions* o, std::string* faults) {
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
      *faults = v, ++i;
    } else if (a == "--redis") {
      if (!vardek::soak::parseTopology(v, &o->redis)) {
        fmt::print(stderr, "soak: --redis is single, sentinel or cluster, not {}\n", v);
        return false;
      }
      ++i;
    } else if (a == "--store") {
      if (v != "sqlite" && v != "postgresql") {
        fmt::print(stderr, "soak: --store is sqlite or postgresql, not {}\n", v);
        return false;
      }
      o->postgres = v == "postgresql", ++i;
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
  std::string faults = "all", bad;
  if (!parse(argc, argv, &o, &faults)) return 2;
  if (!vardek::soak::parseFaults(faults, o.redis, &o.faults, &bad)) {
    fmt::print(stderr, "soak: no fault {} on --redis {}\n", bad,
               vardek::soak::topologyName(o.redis));
    return 2;
  }
  if (o.hosts < 1 || o.users < 1 || o.loginsPerSecond <= 0) {
    fmt::print(stderr, "soak: hosts, users and rate must be positive\n");
    return 2;
  }
  return vardek::soak::runSoak(o);
}
