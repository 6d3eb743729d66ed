// The worker slots: three tables with one entry per worker index, joining
// producer i, consumer i and remover i and letting the worker run take the
// producers' ends.
//
//   consume[i]  producer i -> consumer i   (unbuffered channel of produced)
//   remove[i]   consumer i -> remover i    (unbuffered channel of consumed)
//   done[i]     producer i -> worker run   (unbuffered; one true at its end)
//
// The run's context (pipeline/context.h) makes the tables at full size; they
// never move or grow afterwards, so each worker uses entry i without a lock.
// Producer i's run flag lives with the stop request (pipeline/stop_request.h).
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/channel.h"
#include "pipeline/records.h"

namespace vardek {

class Slots {
 public:
  // n entries each (n <= 0: none).
  explicit Slots(int64_t n);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  int64_t size() const { return n_; }

  std::unique_ptr<Channel<produced>[]> consume;
  std::unique_ptr<Channel<consumed>[]> remove;
  std::unique_ptr<Channel<bool>[]> done;

 private:
  int64_t n_;
};

}  // namespace vardek
