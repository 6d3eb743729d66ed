/*
 * Counts the copies written of each login under mu_, then judges those counts against what the
 * stores hold, key by key; texts() and users() return copies made under the lock.
 */
#include "ledger.h"

#include <algorithm>

namespace vardek::soak {

std::string loginKey(const std::string& user, const std::string& text) {
  return user + '\n' + text;
}

void Ledger::add(const std::string& user, const std::string& text, int64_t copies) {
  MutexLock lock(mu_);
  copies_[loginKey(user, text)] += copies;
  users_.insert(user);
}

std::unordered_map<std::string, int64_t> Ledger::texts() const {
  MutexLock lock(mu_);
  return copies_;
}

std::set<std::string> Ledger::users() const {
  MutexLock lock(mu_);
  return users_;
}

namespace {

int64_t at(const std::unordered_map<std::string, int64_t>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

Verdict judge(const std::unordered_map<std::string, int64_t>& written, const Found& found,
              bool once) {
  Verdict v;
  for (const auto& [key, copies] : written) {
    const int64_t stored = at(found.stored, key);
    const int64_t listed = at(found.listed, key);
    v.written += copies;
    v.stored += stored;
    v.listed += listed;
    const int64_t present = stored + listed;
    if (present > copies) v.doubled += present - copies;
    if (present >= copies) continue;
    // With once, a repeated login stored at least once has its shortfall counted as merged: 3
    // written, 1 stored and 0 listed give 2. With nothing stored, the same shortfall is lost.
    if (once && copies > 1 && stored > 0) {
      v.merged += copies - present;
    } else {
      v.lost += copies - present;
    }
  }
  int64_t explained = 0;
  for (const auto& [key, docs] : found.stored) {
    if (written.count(key) > 0) explained += docs;
  }
  // Documents under keys that were not written remain: 10 documents, 9 explained, 1 foreign.
  v.foreign = found.documents - explained;
  return v;
}

}  // namespace vardek::soak
