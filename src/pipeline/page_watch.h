// PageWatch: the page that consumer i stores, as a thread that must end its
// pass in the consumer's place sees it. That thread is the grace period of a
// stop not honoured (control/run_grace.h): while Redis is healthy it puts
// back into llindex a pass whose consumer waits on an insert that may never
// return, after deleting the entries whose inserts were acknowledged.
//
// Before each insert command the consumer publishes the page and the fate of
// each of its entries so far, a snapshot under the watch's lock; once the
// answer is there it takes the page back. takeOver, while a command is on its
// way, hands that snapshot over, once, and from then on the consumer acts on
// nothing: it sends no further command, records nothing of an answer that
// still comes, hands no page to its remover and takes no further page. So
// the pass is the caller's alone to end, and of the command on its way at
// most its own documents may be stored without their entries leaving Redis.
//
// Safe for use by the consumer of its index and any other thread at once.
// One per worker index, in the run's context (pipeline/context.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "pipeline/records.h"

namespace vardek {

// What became of one entry of a page.
enum class Fate : uint8_t {
  Unsent,   // not handled (yet): a cut came first, or it waits for its command
  Skipped,  // left in the list by an earlier page of this pass
  Leaves,   // stored, already stored, or malformed: may be deleted
  Failed,   // its insert failed: it stays
};

// A page whose consumer waits on an insert, with its entries' fates from
// before that command.
struct StuckPage {
  std::shared_ptr<const produced> page;
  std::vector<Fate> fates;
};

class PageWatch {
 public:
  PageWatch() = default;
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // Consumer: a command of page goes out, the page's fates as they stand;
  // false once taken over: no command may go out. The fates are the
  // consumer's own, read (and copied) only by a take-over while the command
  // is on its way, when the consumer does not touch them: no copy per
  // command.
  bool sending(const std::shared_ptr<const produced>& page, const std::vector<Fate>& fates)
      EXCLUDES(mu_);
  // Consumer: the command's answer came; false once taken over: the answer
  // is not acted on.
  bool answered() EXCLUDES(mu_);
  // True once taken over: the consumer ends its page without handing it on
  // and takes no further one. No lock.
  bool takenOver() const { return taken_.load(); }

  // While a command is on its way: the page and its fates before it, and the
  // consumer is given up on. Nullopt when no command is on its way (nothing
  // is taken) or the watch was taken over already.
  std::optional<StuckPage> takeOver() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool onItsWay_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const produced> page_ GUARDED_BY(mu_);
  const std::vector<Fate>* fates_ GUARDED_BY(mu_) = nullptr;
  std::atomic<bool> taken_{false};  // set under mu_
};

// The watches of a run, one per worker index; made at full size, never moved.
class PageWatches {
 public:
  explicit PageWatches(int64_t n);
  PageWatch& operator[](int64_t i) { return watches_[i]; }

 private:
  std::unique_ptr<PageWatch[]> watches_;
};

}  // namespace vardek
