// The run's grace period: how long a stop request may take before the run
// driver stops waiting on its stores, and what it does then.
//
// From the first stop request on, a timer of the grace period runs (stop_sources.h). When
// it expires before the run has written its Stop line, some worker still
// waits on a store. When no MongoDB insert waits, it is Redis: the Redis
// sockets are shut down, so that every wait on Redis ends at once with a
// failure and the removers name the users they could not put back. When
// MongoDB inserts are still waiting, nothing will end them soon: the run's
// health records MongoDB's failure, and then, unless Redis is what failed,
// every pass whose insert waits is ended in its remover's place while the
// Redis sockets are still open (pipeline/consumer.h: putBackStuckPasses):
// the entries whose inserts were acknowledged are deleted, the user goes
// back into llindex, and so does the one waiting at that consumer's
// hand-off, each lease released; one flush per pass, read within the Redis
// I/O limit, and none after a Redis failure. Only then are the Redis sockets
// shut; the users still in flight, those that could not be put back, are
// named ("Not back in llindex: <user> - <why>"), and the run driver is let
// go from its waits to end the run through its usual steps (Stop line,
// reports, status 253), leaving the waiting workers to the process end. Of
// the insert each waiting worker had on its way, the server may have stored
// the documents without their entries leaving Redis; nothing unstored is
// deleted, and a consumer given up on acts on nothing afterwards
// (pipeline/page_watch.h). This is one of the two
// ends outside the one way out of the process (run_end.h; the other is a
// fatal signal): the status still goes through it, but the workers given up
// on are never joined and their stores never closed.
//
// A RunGrace is owned by the run driver, shared with the timer it arms;
// every member function is safe from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vardek {

struct RunContext;

class RunGrace : public std::enable_shared_from_this<RunGrace> {
 public:
  // limit: kStopGrace, which the program never changes; the test build of
  // the program shortens it (control/main.cpp).
  explicit RunGrace(Duration limit) : limit_(limit) {}

  // Arms the timer for the run of ctx.
  void arm(const std::shared_ptr<RunContext>& ctx);
  // The run is about to write its Stop line: a grace action under way
  // finishes first, and a later one does nothing.
  void end() EXCLUDES(endMu_);
  // True once the run gave up on MongoDB inserts still waiting; the handle
  // must then not be closed (its close would wait for them).
  bool gaveUp() const { return gaveUp_.load(); }

 private:
  void expired(RunContext& c) EXCLUDES(endMu_);

  const Duration limit_;
  // Orders the end of the run and the grace action: the one that comes
  // first is whole before the other begins, so no line of a run given up
  // comes after its Stop line.
  Mutex endMu_;
  bool ended_ GUARDED_BY(endMu_) = false;
  std::atomic<bool> gaveUp_{false};
};

}  // namespace vardek
