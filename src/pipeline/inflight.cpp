/*
 * A name's map entry lives from claim to release, its flag remembering any refused claim between.
 */
#include "pipeline/inflight.h"

namespace vardek {

InFlight inflight;

bool InFlight::claim(const std::string& user) {
  MutexLock lock(mu_);
  auto [it, added] = users_.try_emplace(user, false);
  // Three refused claims still yield one true from release.
  if (!added) it->second = true;
  return added;
}

bool InFlight::release(const std::string& user) {
  MutexLock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  // Copied first, since erase invalidates the iterator.
  const bool again = it->second;
  users_.erase(it);
  return again;
}

}  // namespace vardek
