/*
 * Gives the stages of a user's pass their shared logic: when to end early, which number each
 * repeated text gets, which kept entries to skip, and when the next page may be read. Numbering
 * goes through next, which creates a text's slot; deleted and afterDeleted only look slots up. The
 * page signal holds one value, set by pageDone and consumed by waitPage.
 */
#include "pipeline/pass.h"

#include "pipeline/health.h"
#include "pipeline/lease.h"
#include "stores/mongo_login.h"
#include "stores/redis_once.h"

namespace vardek {

bool passMustEnd(const std::shared_ptr<Lease>& lease, const std::atomic<bool>& running,
                 const Health& health) {
  if (!running.load() || !health.ok()) return true;
  if (!lease || !lease->lost()) return false;
  // Logged once per lease: a renewal that found it gone said so first.
  Leases::lose(*lease, "not renewed in time");
  return true;
}

namespace {

constexpr size_t kFirstSlots = 64;

}  // namespace

uint64_t OccurrenceTable::keyOf(std::string_view text) {
  // Zero marks a free slot; a text whose key is zero shares the numbering
  // of key 1, as a collision would.
  const uint64_t key = textKey(text);
  return key == 0 ? 1 : key;
}

// Needs a non-empty table with a free slot, or the probe would not end. Slot counts are 64
// doubled, so the mask acts as a modulo: key 130 starts at slot 2.
size_t OccurrenceTable::find(uint64_t key) const {
  const size_t mask = keys_.size() - 1;
  size_t i = static_cast<size_t>(key) & mask;
  while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask;
  return i;
}

void OccurrenceTable::grow() {
  std::vector<uint64_t> keys = std::move(keys_);
  std::vector<uint32_t> counts = std::move(counts_);
  std::vector<uint32_t> gone = std::move(gone_);
  const size_t slots = keys.empty() ? kFirstSlots : keys.size() * 2;
  keys_.assign(slots, 0);
  counts_.assign(slots, 0);
  gone_.assign(slots, 0);
  // A key's slot depends on the table size, so each is placed anew.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == 0) continue;
    const size_t at = find(keys[i]);
    keys_[at] = keys[i];
    counts_[at] = counts[i];
    gone_[at] = gone[i];
  }
}

uint32_t OccurrenceTable::next(std::string_view text) {
  // With 64 slots the 48th key still fits (192 > 192 is false); the 49th doubles the table.
  if (4 * (used_ + 1) > 3 * keys_.size()) grow();
  const uint64_t key = keyOf(text);
  const size_t at = find(key);
  if (keys_[at] == 0) {
    keys_[at] = key;
    ++used_;
    // Most users have no record: no digest is made for them.
    if (!recorded_.empty()) {
      const auto r = recorded_.find(onceDigest(text));
      // With 3 recorded, next gives 3, then 4; after one deletion afterDeleted gives 4.
      if (r != recorded_.end()) counts_[at] = gone_[at] = r->second;
    }
  }
  return counts_[at]++;
}

void OccurrenceTable::deleted(std::string_view text) {
  if (keys_.empty()) return;
  const size_t at = find(keyOf(text));
  if (keys_[at] != 0) ++gone_[at];
}

uint32_t OccurrenceTable::afterDeleted(std::string_view text) const {
  if (keys_.empty()) return 0;
  const size_t at = find(keyOf(text));
  return keys_[at] == 0 ? 0 : gone_[at];
}

bool UserPass::skipKept(std::map<std::string, int64_t, std::less<>>* seen,
                        const std::string& text) const {
  const auto k = kept.find(text);
  if (k == kept.end()) return false;
  // With two copies kept, the first two seen are skipped and the third is not.
  int64_t& n = (*seen)[text];
  if (n >= k->second) return false;
  ++n;
  return true;
}

void UserPass::keep(const std::string& text) {
  ++kept[text];
  ++keptCount;
}

void UserPass::pageDone(bool more) {
  {
    MutexLock lock(mu_);
    more_ = more;
  }
  done_.notifyAll();
}

bool UserPass::waitPage() {
  MutexLock lock(mu_);
  while (!more_.has_value()) done_.wait(lock);
  const bool more = *more_;
  // Emptied so that the next wait blocks until another pageDone.
  more_.reset();
  return more;
}

}  // namespace vardek
