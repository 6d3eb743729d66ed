/*
 * Guards the handover of a consumer's page: sending and answered bracket one insert, and takeOver
 * succeeds only between them, after which both return false.
 */
#include "pipeline/page_watch.h"

namespace vardek {

bool PageWatch::sending(const std::shared_ptr<const produced>& page,
                        const std::vector<Fate>& fates) {
  MutexLock lock(mu_);
  if (taken_.load()) return false;
  onItsWay_ = true;
  page_ = page;
  fates_ = &fates;
  return true;
}

bool PageWatch::answered() {
  MutexLock lock(mu_);
  if (taken_.load()) return false;
  onItsWay_ = false;
  page_.reset();
  fates_ = nullptr;
  return true;
}

std::optional<StuckPage> PageWatch::takeOver() {
  MutexLock lock(mu_);
  if (!onItsWay_ || taken_.load()) return std::nullopt;
  taken_.store(true);
  // Copied under the lock: answered blocks until then, so the consumer's vector is still
  // unchanged.
  StuckPage stuck{std::move(page_), *fates_};
  fates_ = nullptr;
  return stuck;
}

PageWatches::PageWatches(int64_t n)
    : watches_(std::make_unique<PageWatch[]>(n > 0 ? static_cast<size_t>(n) : 0)) {}

}  // namespace vardek
