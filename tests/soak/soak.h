// A soak of the whole archive: Redis (with its AOF written at every
// command, so that a restart keeps what it acknowledged; one server, a
// Sentinel set or a cluster, see redis_side.h) and FerretDB (on SQLite or
// PostgreSQL) on loopback, the one Redis server and FerretDB each behind a
// proxy that can hold or delay the copies' traffic;
// writers logging users in; a fleet of vardek copies started again and again
// as timers would; and faults from a schedule drawn from the seed. Then the
// writers and the faults stop, the copies run on until llindex and the lease
// records are empty, and every entry ever written is looked for in the
// stores: stored exactly once with -once, within the documented bound
// without it, none left in a list, no user out of llindex with entries, no
// vardek:* key left. One table at the end; a failure names its rows and the
// command that replays it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schedule.h"

namespace vardek::soak {

struct SoakOptions {
  double duration = 60;  // seconds of writing and faults
  uint64_t seed = 1;
  bool once = false;
  int hosts = 2;
  int users = 300;
  double loginsPerSecond = 40;
  Topology redis = Topology::Single;
  bool postgres = false;  // FerretDB on PostgreSQL, not SQLite
  std::vector<FaultKind> faults = faultsOf(Topology::Single);
  std::string binary;  // the vardek build to soak
  // "C,B,T": the -c, -b and -T seconds of every run while the writers
  // write; empty: drawn from the seed.
  std::string plan;
  std::string expect;        // the one row the soak must fail with, for the audit's own tests
  bool strictMerge = false;  // the -once merge fails the soak too
  bool keep = false;         // keep the work folder also when the soak passes
};

// The command line that runs the soak again with opts.
std::string replayCommand(const SoakOptions& opts);

// Runs the whole soak; the process's exit status.
int runSoak(const SoakOptions& opts);

}  // namespace vardek::soak
