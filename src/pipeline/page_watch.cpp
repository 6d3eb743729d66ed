#include "pipeline/page_watch.h"

namespace vardek {

bool PageWatch::sending(const std::shared_ptr<const produced>& page,
                        const std::vector<Fate>& fates) {
  MutexLock lock(mu_);
  if (taken_.load()) return false;
  onItsWay_ = true;
  stuck_.page = page;
  stuck_.fates = fates;
  return true;
}

bool PageWatch::answered() {
  MutexLock lock(mu_);
  if (taken_.load()) return false;
  onItsWay_ = false;
  stuck_.page.reset();
  return true;
}

std::optional<StuckPage> PageWatch::takeOver() {
  MutexLock lock(mu_);
  if (!onItsWay_ || taken_.load()) return std::nullopt;
  taken_.store(true);
  return std::move(stuck_);
}

PageWatches::PageWatches(int64_t n)
    : watches_(std::make_unique<PageWatch[]>(n > 0 ? static_cast<size_t>(n) : 0)) {}

}  // namespace vardek
