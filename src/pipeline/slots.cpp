/*
 * Allocates the run's three channel tables, all of one length fixed at construction.
 */
#include "pipeline/slots.h"

namespace vardek {

namespace {

// Cast unchecked, -1 would become the largest size_t and the allocation would fail.
size_t entries(int64_t n) {
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

// n_ takes the clamped count too, so a loop up to size() stays inside the tables.
Slots::Slots(int64_t n)
    : consume(std::make_unique<Channel<produced>[]>(entries(n))),
      remove(std::make_unique<Channel<consumed>[]>(entries(n))),
      done(std::make_unique<Channel<bool>[]>(entries(n))),
      n_(static_cast<int64_t>(entries(n))) {}

}  // namespace vardek
