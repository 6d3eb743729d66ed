// The worker slots: four tables with one entry per worker index, joining
// producer i, consumer i and remover i and letting the worker run and the
// stop request reach them, and the stop request itself.
//
//   consume[i]  producer i -> consumer i   (unbuffered channel of produced)
//   remove[i]   consumer i -> remover i    (unbuffered channel of consumed)
//   loop[i]     producer i's run flag      (atomic; cleared only by a stop)
//   done[i]     producer i -> worker run   (unbuffered; one true at its end)
//
// The worker run creates the tables at full size with createSlots before the
// first worker starts; they never move or grow afterwards, so each worker
// takes the tables once at its start and then uses entry i without a lock.
//
// A stop request can arrive before the tables exist (a signal during start-up).
// It is remembered here, under the same lock that publishes the tables, and
// createSlots then makes every loop flag already cleared: the producers take
// no user and the run ends cleanly. Whichever of the two comes first, the
// request is never lost.
//
// requestStop may be called from any thread, at the same time as other calls
// and any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

// The number of worker indexes the run will have, known before the tables
// exist: a stop request that comes before createSlots speaks of these. The
// run driver calls it once the options are read; createSlots sets it too.
void planSlots(int64_t n);

// Creates the process-wide tables with n entries (n <= 0: empty tables). The
// loop flags are true, or already false when a stop request came earlier.
// Called once per run by the worker run (pipeline/run.h); tests call it
// again between cases once no worker of the old tables runs any more.
void createSlots(int64_t n);

// The process-wide tables; null before createSlots. Workers take them once.
std::shared_ptr<Slots> slots();

// The stop request: makes every producer finish after the user it is
// handling. The first request of a run writes "Stop requested: <why>" to the
// log, so the log says what ended the run, then for each planned worker index
// i in increasing order the log line "EXIT  <i>", the same line on standard
// output, then loop[i] cleared, and then the hook of onStopRequest is
// called. Later requests write nothing, and so does every request once
// endStopRequests was called. A request
// before the tables exist is remembered (see above). Touches nothing else,
// waits for nothing and never ends the process.
void requestStop(std::string_view why);

// Calls hook once, on the thread of the first stop request, after its lines;
// at once when a request came already. Nothing after endStopRequests.
void onStopRequest(std::function<void()> hook);

// The run has written its Stop line: from now on a stop request (a late
// signal, the run timer, a store failing during the reports) writes nothing
// and calls no hook. A request writing its lines at this moment finishes
// them first.
void endStopRequests();
bool stopRequestsEnded();

// For tests: drops the tables, the planned size, any stop request and the
// end of the requests.
void resetSlots();

}  // namespace vardek
