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

// One option with its value; false on an unknown option or a bad value.
// The fault list is kept as text, read once the topology is known.
bool parseValue(const std::string& a, const std::string& v, SoakOptions* o, std::string* faults) {
  if (a == "--duration") {
    o->duration = std::stod(v);
  } else if (a == "--seed") {
    o->seed = std::stoull(v);
  } else if (a == "--hosts") {
    o->hosts = std::stoi(v);
  } else if (a == "--users") {
    o->users = std::stoi(v);
  } else if (a == "--rate") {
    o->loginsPerSecond = std::stod(v);
  } else if (a == "--binary") {
    o->binary = v;
  } else if (a == "--plan") {
    o->plan = v;
  } else if (a == "--expect") {
    o->expect = v;
  } else if (a == "--faults") {
    *faults = v;
  } else if (a == "--redis") {
    if (vardek::soak::parseTopology(v, &o->redis)) return true;
    fmt::print(stderr, "soak: --redis is single, sentinel or cluster, not {}\n", v);
    return false;
  } else if (a == "--store" && (v == "sqlite" || v == "postgresql")) {
    o->postgres = v == "postgresql";
  } else {
    fmt::print(stderr, "soak: unknown option {} or bad value {}\n", a, v);
    return false;
  }
  return true;
}

bool parse(int argc, char** argv, SoakOptions* o, std::string* faults) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--once") {
      o->once = true;
    } else if (a == "--strict-merge") {
      o->strictMerge = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (i + 1 == argc) {
      fmt::print(stderr, "soak: {} needs a value or is unknown\n", a);
      return false;
    } else if (!parseValue(a, argv[++i], o, faults)) {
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
