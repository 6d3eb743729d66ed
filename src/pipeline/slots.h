// The worker slots: four tables with one entry per worker index, joining
// producer i, consumer i and remover i and letting the run driver and the
// stop request reach them.
//
//   consume[i]  producer i -> consumer i   (unbuffered channel of produced)
//   remove[i]   consumer i -> remover i    (unbuffered channel of consumed)
//   loop[i]     producer i's run flag      (atomic; cleared only by a stop)
//   done[i]     producer i -> run driver   (unbuffered; one true at its end)
//
// The run driver creates the tables at full size with createSlots before the
// first worker starts; they never move or grow afterwards, so each worker
// takes the tables once at its start and then uses entry i without a lock.
//
// A stop request can arrive before the tables exist (a signal during start-up).
// It is remembered here, under the same lock that publishes the tables, and
// createSlots then makes every loop flag already cleared: the producers take
// no user and the run ends cleanly. Whichever of the two comes first, the
// request is never lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pipeline/channel.h"
#include "pipeline/records.h"

namespace vardek {

class Slots {
 public:
  // n entries each; every loop flag starts as running.
  Slots(int64_t n, bool running);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  int64_t size() const { return n_; }

  std::unique_ptr<Channel<produced>[]> consume;
  std::unique_ptr<Channel<consumed>[]> remove;
  std::unique_ptr<std::atomic<bool>[]> loop;
  std::unique_ptr<Channel<bool>[]> done;

 private:
  int64_t n_;
};

// Creates the process-wide tables with n entries (n <= 0: empty tables). The
// loop flags are true, or already false when a stop request came earlier.
// Called once by the run driver; tests call it again between cases once no
// worker of the old tables runs any more.
void createSlots(int64_t n);

// The process-wide tables; null before createSlots. Workers take them once.
std::shared_ptr<Slots> slots();

// The stop request's half: remembers that a stop was requested and gives the
// tables whose flags the caller is to clear (null when none exist yet).
// *first is set true for the first request since the start (or resetSlots).
std::shared_ptr<Slots> noteStopRequest(bool* first);

// For tests: drops the tables and forgets any stop request.
void resetSlots();

}  // namespace vardek
