#include "pipeline/page_plan.h"

#include <algorithm>

namespace vardek {

PagePlan::PagePlan(int64_t pageSize, int64_t pageBytes, int64_t batchSize)
    : pageSize_(std::max<int64_t>(1, pageSize)),
      pageBytes_(pageBytes),
      batchSize_(std::max<int64_t>(1, batchSize)) {}

int64_t PagePlan::entries() const {
  if (pageBytes_ <= 0) return pageSize_;
  const int64_t fit = std::clamp<int64_t>(pageBytes_ / meanBytes_, 1, pageSize_);
  // A full page stays as it is: pageSize is the page, whatever the batch.
  if (fit == pageSize_ || fit < batchSize_) return fit;
  return fit - fit % batchSize_;
}

void PagePlan::read(const std::vector<std::string>& page) {
  if (page.empty()) return;
  int64_t bytes = 0;
  for (const std::string& e : page) bytes += static_cast<int64_t>(e.size());
  // Rounded up, so that a page of entries of the mean size fits the budget;
  // an empty entry still costs its place: a mean of at least one byte.
  const auto n = static_cast<int64_t>(page.size());
  meanBytes_ = std::max<int64_t>(1, (bytes + n - 1) / n);
}

}  // namespace vardek
