// The page plan: how many entries the next page asks for after the pages
// read before it, with a budget of 4 MiB and pages of at most 1,000.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/page_plan.h"

namespace vardek {
namespace {

constexpr int64_t kBudget = 4 << 20;

// Every entry has the same length, so the page's mean is exactly bytes.
std::vector<std::string> page(size_t entries, size_t bytes) {
  return std::vector<std::string>(entries, std::string(bytes, 'x'));
}

TEST(PagePlan, FollowsTheMeanOfTheLastPageWithEntries) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> read;  // the pages before, in order
    int64_t batch;
    int64_t want;
  };
  // Nine entries of 40 bytes and one of 10 MiB have a mean of 1,048,612 bytes, which fits the
  // budget 3 times; planning by the largest entry would give 1.
  std::vector<std::string> mixed = page(9, 40);
  mixed.push_back(std::string(10 << 20, 'x'));
  // The wanted count is the budget divided by the mean, rounded down: 4,194,304 / 100,000 gives
  // 41, cut to 40 for batches of 10 but left at 41 when a batch of 100 would cut it to nothing. It
  // stays between 1 and 1,000, and a full 1,000 is not cut to 900 for batches of 300.
  const Case cases[] = {
      {"nothing read: the conservative start", {}, 1, kBudget / PagePlan::kStartBytes},
      {"the start cut to whole batches", {}, 10, 60},
      {"the start below a batch", {}, 100, 64},
      {"ordinary entries: a whole page", {page(1000, 40)}, 1, 1000},
      {"ordinary entries: a whole page at any batch", {page(1000, 40)}, 300, 1000},
      {"100 kB entries", {page(64, 100'000)}, 1, 41},
      {"100 kB entries, whole batches of 10", {page(64, 100'000)}, 10, 40},
      {"100 kB entries, fewer than a batch", {page(64, 100'000)}, 100, 41},
      {"an entry above the budget is read alone", {page(1, 5 << 20)}, 1, 1},
      {"the mean, not the largest, of a mixed page", {mixed}, 1, 3},
      {"a page with no entries leaves the plan", {page(64, 100'000), {}}, 1, 41},
      {"the last page counts, not the ones before", {page(64, 100'000), page(500, 40)}, 1, 1000},
      {"empty entries count a byte each", {page(10, 0)}, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan for each case, since the plan carries the last page's mean forward.
    PagePlan plan(1000, kBudget, c.batch);
    for (const std::vector<std::string>& p : c.read) plan.read(p);
    EXPECT_EQ(plan.entries(), c.want);
  }
}

TEST(PagePlan, NoBudgetPlansByTheCountAlone) {
  for (const int64_t budget : {int64_t{0}, int64_t{-1}}) {
    PagePlan plan(1000, budget, 10);
    EXPECT_EQ(plan.entries(), 1000);
    // With the 4 MiB budget, entries of this size would bring the next page down to 1.
    plan.read(page(3, 5 << 20));
    EXPECT_EQ(plan.entries(), 1000);
  }
}

}  // namespace
}  // namespace vardek
