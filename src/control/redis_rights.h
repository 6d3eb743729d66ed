// The catalogue of the Redis commands a run sends, each in the form ACL
// DRYRUN takes it, and the rights they need. The check asks the server
// about every one (check.h) and names the rights a run needs when it cannot
// (runRights). A new command a run sends goes into runCommands, and into
// the rights lists of tests/control/test_run_rights.cpp, which runs the real
// program under a user with exactly those rights and with each one taken
// away (HACKING.md has the recipe). Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "stores/redis_address.h"
#include "stores/redis_keys.h"

namespace vardek {

// The commands a run of form sends for user, on its keys.
std::vector<std::vector<std::string>> runCommands(const UserKeys& keys, const std::string& user,
                                                  const KeyForm& form);

// The right a command needs, in ACL form without its "+".
std::string rightOf(const std::vector<std::string>& cmd);

// The rights, in ACL form ("+spop +lrange ..."), that a run of form with
// the address parsed needs: its commands, with -lease the scripts and the
// commands they run, +select when the address names a database and +role
// +wait when it is a sentinel address.
std::string runRights(const RedisAddress& parsed, const KeyForm& form);

}  // namespace vardek
