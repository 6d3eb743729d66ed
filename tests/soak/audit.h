// The end of a soak: what the stores hold, read back entry by entry, and
// what the copies' outputs and logs say about the users a fault may leave
// out of llindex. A user can be left out by the faults the README names: a
// copy killed while the user was in flight (its debug lines show the pass
// begun and not ended), a pass whose SADD did not get through (its log names
// the user: "Not back in llindex:"), a SPOP whose reply was lost ("Pop reply
// lost:", a name no line gives). Those the soak puts back itself, as the
// user's next login would; any other user left with entries is stranded, a
// fault of the program.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fleet.h"
#include "ledger.h"
#include "redis_side.h"

namespace vardek::soak {

struct Evidence {
  std::set<std::string> inFlightAtKill;  // users a killed copy had in flight
  std::set<std::string> named;           // "Not back in llindex:" users
  int64_t popsLost = 0;                  // "Pop reply lost:" lines
  int64_t retried = 0;                   // documents of "Insert retried:" lines
  int64_t failedOver = 0;                // runs that met a failover ("failover:" lines)
};

Evidence gather(const Fleet& fleet, int hosts);

// The users among users whose lists hold anything after the head.
std::set<std::string> leftWithEntries(RedisView& redis, const std::set<std::string>& users);

// Every element of the users' lists and every document in the database
// "lastlogin", by login key.
Found capture(RedisView& redis, const std::string& mongoUri, const std::set<std::string>& users);

// The keys whose name begins with "vardek:", on every master.
std::vector<std::string> vardekKeys(RedisView& redis);

}  // namespace vardek::soak
