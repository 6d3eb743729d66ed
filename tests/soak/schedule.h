// The faults of a soak and when they come, drawn from the seed alone: the
// same seed, duration, fleet size and fault list give the same schedule, so a
// failing soak is replayed by running it again with its seed (the moments on
// a loaded machine aside). The schedule is made once, before anything starts,
// and printed; the injector (soak.cpp) then only reads it.
//
// Which kinds a soak may draw depends on the Redis it runs on: the frozen
// Redis path is a proxy in front of the one server, so it is there only on
// the single server; a failover needs the sentinels, a reshard the cluster.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vardek::soak {

enum class FaultKind {
  Kill,         // SIGKILL of a copy
  Pause,        // SIGSTOP of a copy, SIGCONT after the hold
  Term,         // SIGTERM of a copy
  RedisCrash,   // redis-server killed (SIGKILL) and started again on its AOF
  MongoCrash,   // FerretDB killed and started again on its data
  RedisFreeze,  // the copies' path to Redis holds every byte for the hold
  MongoFreeze,  // the same for the path to MongoDB
  Trickle,      // the proxied paths (MongoDB's; Redis's on the single server)
                // delay every byte by a few milliseconds for the hold
  Failover,     // SENTINEL FAILOVER: the master's replica takes over
  Reshard,      // slots moved, with their keys, from master to master
};

// The Redis the soak runs on.
enum class Topology {
  Single,    // one redis-server behind a proxy
  Sentinel,  // a master, its replica and three sentinels
  Cluster,   // three masters with a replica each
};

// "single", "sentinel", "cluster": the names of the --redis option.
std::string topologyName(Topology t);
bool parseTopology(const std::string& text, Topology* out);

// The kinds a soak on t can apply, in the order of the enum: "all".
std::vector<FaultKind> faultsOf(Topology t);

// "kill", "pause", "term", "redis", "mongo", "freeze-redis",
// "freeze-mongo", "trickle", "failover", "reshard": the names of the
// -faults option and the table.
std::string faultName(FaultKind kind);
// Reads a comma-separated list of names ("all", "none" too) of the kinds of
// t; false on an unknown name or one that t cannot apply, which *bad then
// holds.
bool parseFaults(const std::string& text, Topology t, std::vector<FaultKind>* out,
                 std::string* bad);
std::string faultList(const std::vector<FaultKind>& kinds);

struct FaultEvent {
  double at = 0;  // seconds after the start of the writers
  FaultKind kind = FaultKind::Kill;
  int host = 0;     // the copy's host, for the kinds that hit a copy
  double hold = 0;  // seconds, for the kinds that last
  // A reshard: the slots it moves, the first one llindex's when withIndex,
  // the others those of users drawn by pick.
  int slots = 0;
  bool withIndex = false;
  uint64_t pick = 0;
};

// Every kind given once, in an order drawn from the seed, then more drawn at
// random, about one every eight seconds, within [2 s, duration - 4 s]; one in
// five comes with a second fault at the same moment. Sorted by time.
std::vector<FaultEvent> makeSchedule(uint64_t seed, double duration, int hosts,
                                     const std::vector<FaultKind>& kinds);

// One line per event: "  +12.3s kill host 1", "  +20.0s freeze-mongo for 4.5s",
// "  +31.0s reshard 3 slots, llindex's first, for 0.4s".
std::string describe(const std::vector<FaultEvent>& schedule);

// A generator of its own for each user of the seed (the schedule, each host,
// each writer), so that one's draws do not move another's.
std::mt19937_64 stream(uint64_t seed, uint64_t which);

}  // namespace vardek::soak
