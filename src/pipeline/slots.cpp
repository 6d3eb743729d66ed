#include "pipeline/slots.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "base/logger.h"
#include "base/mutex.h"

namespace vardek {

namespace {

// Guards the three below, so a stop request and the creation of the tables
// are ordered one way or the other.
Mutex slotsMu;
std::shared_ptr<Slots> current GUARDED_BY(slotsMu);
bool stopRequested GUARDED_BY(slotsMu) = false;
int64_t planned GUARDED_BY(slotsMu) = 0;  // worker indexes a stop request speaks of

// Held while the first request writes its lines, and by endStopRequests, so
// that no line of a request comes after the run's Stop line. When both are
// held, linesMu is taken first.
Mutex linesMu;
bool ended GUARDED_BY(linesMu) = false;  // the run wrote its Stop line
std::function<void()> onFirst GUARDED_BY(linesMu);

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

void planSlots(int64_t n) {
  MutexLock lock(slotsMu);
  planned = n;
}

void createSlots(int64_t n) {
  MutexLock lock(slotsMu);
  planned = n;
  current = std::make_shared<Slots>(n, !stopRequested);
}

std::shared_ptr<Slots> slots() {
  MutexLock lock(slotsMu);
  return current;
}

void requestStop(std::string_view why) {
  bool first = false;
  std::shared_ptr<Slots> s;
  int64_t n = 0;
  {
    MutexLock lock(slotsMu);
    first = !stopRequested;
    stopRequested = true;
    s = current;
    n = planned;
  }
  // The lines are written outside the lock: a slow log never holds up the
  // creation of the tables. A later request changes nothing and says
  // nothing: the first already stopped every index, and the tables made
  // after it start stopped.
  if (!first) return;
  std::function<void()> hook;
  {
    MutexLock lock(linesMu);
    // After the end the flags no longer matter and the lines would follow
    // the Stop line.
    if (ended) return;
    logLine(fmt::format("Stop requested: {}\n", why));
    for (int64_t i = 0; i < n; ++i) {
      const std::string line = spaced("EXIT ", i);
      logLine(line);
      writeOut(line);
      if (s && i < s->size()) s->loop[i].store(false);
    }
    hook = onFirst;
  }
  if (hook) hook();
}

void onStopRequest(std::function<void()> hook) {
  {
    MutexLock lock(linesMu);
    if (ended) return;
    bool already = false;
    {
      MutexLock slotsLock(slotsMu);
      already = stopRequested;
    }
    // A request that came already either called no hook (it is done with
    // its lines) or is still to take linesMu and finds none: this call makes
    // the one call.
    if (!already) {
      onFirst = std::move(hook);
      return;
    }
  }
  hook();
}

void endStopRequests() {
  MutexLock lock(linesMu);
  ended = true;
  onFirst = nullptr;
}

bool stopRequestsEnded() {
  MutexLock lock(linesMu);
  return ended;
}

void resetSlots() {
  {
    MutexLock lock(slotsMu);
    current.reset();
    stopRequested = false;
    planned = 0;
  }
  // Never both at once in this order: onStopRequest takes slotsMu inside
  // linesMu.
  MutexLock lines(linesMu);
  ended = false;
  onFirst = nullptr;
}

}  // namespace vardek
