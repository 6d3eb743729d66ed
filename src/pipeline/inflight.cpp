/*
 * Keeps a map from user to a flag that a refused claim raises and release reads and erases.
 */
#include "pipeline/inflight.h"

namespace vardek {

bool InFlight::claim(const std::string& user) {
  MutexLock lock(mu_);
  auto [it, added] = users_.try_emplace(user, false);
  // A third or later claim sets the same flag, so many pops yield one put-back.
  if (!added) it->second = true;
  return added;
}

bool InFlight::release(const std::string& user) {
  MutexLock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  const bool again = it->second;
  users_.erase(it);
  return again;
}

std::vector<std::string> InFlight::users() {
  MutexLock lock(mu_);
  std::vector<std::string> names;
  names.reserve(users_.size());
  for (const auto& [user, again] : users_) names.push_back(user);
  return names;
}

}  // namespace vardek
