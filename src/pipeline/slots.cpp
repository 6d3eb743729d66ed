#include "pipeline/slots.h"

#include <mutex>

namespace vardek {

namespace {

std::mutex slotsMu;
// Both guarded by slotsMu, so a stop request and the creation of the tables
// are ordered one way or the other.
std::shared_ptr<Slots> current;
bool stopRequested = false;

size_t entries(int64_t n) {
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

Slots::Slots(int64_t n, bool running)
    : consume(std::make_unique<Channel<produced>[]>(entries(n))),
      remove(std::make_unique<Channel<consumed>[]>(entries(n))),
      loop(std::make_unique<std::atomic<bool>[]>(entries(n))),
      done(std::make_unique<Channel<bool>[]>(entries(n))),
      n_(static_cast<int64_t>(entries(n))) {
  for (int64_t i = 0; i < n_; ++i) loop[i].store(running);
}

void createSlots(int64_t n) {
  std::lock_guard<std::mutex> lock(slotsMu);
  current = std::make_shared<Slots>(n, !stopRequested);
}

std::shared_ptr<Slots> slots() {
  std::lock_guard<std::mutex> lock(slotsMu);
  return current;
}

std::shared_ptr<Slots> noteStopRequest(bool* first) {
  std::lock_guard<std::mutex> lock(slotsMu);
  *first = !stopRequested;
  stopRequested = true;
  return current;
}

void resetSlots() {
  std::lock_guard<std::mutex> lock(slotsMu);
  current.reset();
  stopRequested = false;
}

}  // namespace vardek
