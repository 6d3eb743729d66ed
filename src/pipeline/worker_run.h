// The worker run: starts producer i, consumer i and remover i of every worker
// index of a run's context and offers the two ways a run ends - wait for the
// producers (the run driver, which then leaves the process with the
// consumers and removers still waiting on their channels) and drain and join
// (tests and the benchmark, which go on in the same process).
//
// A WorkerRun is made and used on one thread (the run driver's main thread,
// a test's or the benchmark's); the workers it starts run on threads of their
// own, each holding the context (pipeline/context.h), whose stores must be in
// place before the run starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/context.h"
#include "pipeline/settings.h"

namespace vardek {

class WorkerRun {
 public:
  // Starts the lease renewer when ctx's settings ask for leases, the
  // renewer of the popped users' records, and the three workers of each of
  // ctx's indexes. A context serves one WorkerRun.
  explicit WorkerRun(std::shared_ptr<RunContext> ctx);
  // Drains and joins unless detach or drainAndJoin came first.
  ~WorkerRun();
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  int64_t size() const { return ctx_->size(); }

  // Takes the done signal of each producer in index order, calls afterEach(i)
  // (if given) after the one of index i, and closes done[i]. Returns once
  // every producer has ended, true when each sent its true; users handed out
  // may still be in flight. A second call returns at once.
  bool waitProducers(const std::function<void(int64_t)>& afterEach = {});

  // Returns once every user handed out is finished (the wait group is zero)
  // and the records of the popped users are closed (pipeline/popped.h).
  void waitInFlight();

  // Waits for the producers and the users in flight, then closes the
  // consumers' and removers' channels so that they return, joins all three
  // workers of every index and ends the lease renewer.
  void drainAndJoin();

  // Lets the workers go on without this object; the process end takes them.
  // The lease renewer ends here: a lease still held runs out at the server.
  void detach();

 private:
  std::shared_ptr<RunContext> ctx_;
  std::vector<std::thread> threads_;
  bool producersDone_ = false;
  bool recordsClosed_ = false;
};

// For a run driver that gives up on the users in flight of ctx (its stop was
// not honoured in time): every wait of waitProducers and waitInFlight returns
// from now on, on any thread, so the driver can end the run through its
// usual steps while workers still wait on a store. The workers are left as
// they are; the process end takes them.
void abandonWorkers(RunContext& ctx);

}  // namespace vardek
