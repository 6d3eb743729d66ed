// InFlight: the users that this process handles right now, from the pop by a
// producer to the end of the remover's pass. Writers add a user's name back
// to llindex at every login, so the name can be popped again while the user
// is in flight; two workers handling the same user at once would both store
// the entries not yet removed. A producer claims each popped user; when the
// claim fails, the user is not handed on, and the remover of the first pass
// puts the name back into llindex when that pass ends, so the entries written
// meanwhile go to a later pass.
//
// One mutex guards the table; no other lock is taken while it is held. Safe
// for use from any thread. One per run, in the run's context.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace vardek {

class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // True when user was not in flight and now is. False when it already is:
  // the pass in flight is then told to put the name back when it ends.
  bool claim(const std::string& user) EXCLUDES(mu_);
  // Ends the user's pass; true when the name was popped again meanwhile and
  // belongs back into llindex.
  bool release(const std::string& user) EXCLUDES(mu_);
  // The users in flight now, in name order.
  std::vector<std::string> users() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, bool> users_ GUARDED_BY(mu_);  // user -> popped again while in flight
};

}  // namespace vardek
