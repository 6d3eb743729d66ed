// PagePlan: how many entries the next page of a user's list asks for, so
// that a page holds at most about a byte budget of entries as well as at
// most a number of them (RunSettings::pageBytes and pageSize).
//
// Redis reads a list by index, not by bytes, so the plan comes from what was
// read before: a page asks for as many entries of the mean size of the last
// page read as fit the budget, and never fewer than one, so that a single
// entry above the budget is still read, alone, and handled as any other. A
// page of at least a batch is cut to whole batches, so that the consumer's
// insert commands stay full ones.
//
// The producer of one worker index keeps one plan for all its passes, so the
// first page of a pass is planned from the last page of the pass before:
// ordinary lists are shorter than a page, and their first page is their
// only one, so a first page cut short by a guess would cost each of them a
// second read and a second deletion flush; the entries of one platform's
// lists are written by the same writers and are alike from user to user.
// Before the index's first page nothing is known, and the plan assumes
// entries of kStartBytes, a conservative start: that page asks for 64
// entries of the default budget (whole batches permitting), which costs a
// user of more than that one more read and deletion flush, once per index
// and run, and keeps it within the budget for entries of up to 64 KiB.
//
// A page overruns the budget by as much as its entries are larger than the
// last page's: a user of large entries read right after one of small
// entries has its first page planned from the small ones, up to pageSize
// entries; its later pages, and the next user's on that index, follow its
// own entries again.
//
// One per producer; not safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vardek {

class PagePlan {
 public:
  // The bytes per entry assumed before the first page.
  static constexpr int64_t kStartBytes = 64 * 1024;

  // pageSize: the most entries of a page; pageBytes: the budget (0 or less
  // plans by pageSize alone); batchSize: the documents of an insert command.
  PagePlan(int64_t pageSize, int64_t pageBytes, int64_t batchSize);

  // The entries the next page asks for: at least 1, at most pageSize.
  int64_t entries() const;
  // Records the entries a page read (the whole reply, those handed on and
  // those a window leaves): a page with none leaves the plan as it was.
  void read(const std::vector<std::string>& page);

 private:
  int64_t pageSize_;
  int64_t pageBytes_;
  int64_t batchSize_;
  int64_t meanBytes_ = kStartBytes;  // of the last page with entries
};

}  // namespace vardek
