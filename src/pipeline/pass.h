// UserPass: what one user's pass keeps from one page of its list to the next.
//
// A user's list is read, stored and deleted in pages of at most pageSize
// entries, fewer when its entries are large (pipeline/settings.h,
// pipeline/page_plan.h): producer i reads a page and hands it on,
// consumer i stores it, remover i deletes its stored entries with one flush
// and reads the replies, and only then does producer i read the next page.
// So at most one page per worker index is stored and not yet deleted, which
// bounds what a kill can make the next pass store again, and the memory of
// a pass is one page and the tables below, whatever the list's length.
//
// The fields are handed along the pipeline with the page: the stage that
// holds the page is the only one that touches them, and the channels and
// the page signal order one stage's writes before the next stage's reads.
// Only the page signal itself is shared by two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace vardek {

class Health;
class Lease;

// Whether a user's pass must end before its next insert or page: a stop
// request (running cleared), or a failed store (which makes one, but is seen
// here first), cuts the user between entries: what is stored so far is
// deleted, the rest stays listed, and the user goes back into llindex. So
// the drain after a stop takes at most one insert (or one command) per
// worker index. So does a lease that can no longer be counted on: another
// copy may be reading the list now; such a lease is logged lost here once.
bool passMustEnd(const std::shared_ptr<Lease>& lease, const std::atomic<bool>& running,
                 const Health& health);

// The occurrence numbers of the texts of one pass: how many entries of each
// text the pass has numbered so far, counted from where the stored copies
// end (the user's -once record, stores/redis_once.h, read with the first
// page), and that number for the copies the pass has deleted. A text is known
// by the first 8 bytes of its SHA-256, kept in an open-addressed table of 16
// bytes a slot (the key and two 32-bit counts) that is at most three quarters
// full. Two texts whose keys collide share their numbering, which keeps it
// the same from pass to pass: the numbers stay distinct for each text, and
// the _id carries the text itself.
class OccurrenceTable {
 public:
  // The record read with the first page: a text's digest and the number of
  // its next copy. Set before the first next().
  void start(std::unordered_map<std::string, uint32_t> recorded) {
    recorded_ = std::move(recorded);
  }
  // The number of the next entry of text (the record's, or 0 for the first
  // of a text not recorded), and counts this one.
  uint32_t next(std::string_view text);
  // One copy of text, numbered before, is deleted from the list.
  void deleted(std::string_view text);
  // The number the next copy of text gets once the deleted ones are gone;
  // 0 for a text never numbered.
  uint32_t afterDeleted(std::string_view text) const;
  // Slots in use; for tests.
  size_t size() const { return used_; }

 private:
  static uint64_t keyOf(std::string_view text);
  size_t find(uint64_t key) const;
  void grow();

  std::vector<uint64_t> keys_;  // 0: a free slot
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> gone_;  // the recorded number plus the copies deleted
  size_t used_ = 0;
  std::unordered_map<std::string, uint32_t> recorded_;
};

class UserPass {
 public:
  UserPass() = default;
  UserPass(const UserPass&) = delete;
  UserPass& operator=(const UserPass&) = delete;

  // Producer: the entries handed on so far (a positive -L bounds them).
  int64_t read = 0;
  // Consumer: the texts of this pass's entries that stay in the list (their
  // insert failed, or with -once a copy of such a text), with their copies.
  // A later page that reads one of them again (writers pushed at the head
  // and moved it) skips it; and the next page starts after them. The error
  // limit bounds the failed ones.
  std::map<std::string, int64_t, std::less<>> kept;
  int64_t keptCount = 0;
  // Consumer: an insert of this pass failed; the user goes back at its end.
  bool error = false;
  // Consumer, with -once: the occurrence numbers of the texts read.
  OccurrenceTable occurrences;

  // Whether a page read again should skip its text (one copy).
  bool skipKept(std::map<std::string, int64_t, std::less<>>* seen, const std::string& text) const;
  // Counts one more entry of text left in the list.
  void keep(const std::string& text);

  // Remover -> producer: the page's deletions are done; more says whether
  // the producer reads the next page (false: the remover ended the pass).
  void pageDone(bool more) EXCLUDES(mu_);
  // Producer: waits for pageDone and gives its word.
  bool waitPage() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar done_;
  std::optional<bool> more_ GUARDED_BY(mu_);
};

}  // namespace vardek
