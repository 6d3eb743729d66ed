// The run's grace period: how long a stop request may take before the run
// driver stops waiting on its stores, and what it does then.
//
// From the first stop request on, a timer of runGrace runs (stop.h). When
// it expires before the run has written its Stop line, some worker still
// waits on a store: the Redis sockets are shut down, so that every wait on
// Redis ends at once with a failure and the removers name the users they
// could not put back. When MongoDB inserts are still waiting then, nothing
// will end them soon: the users in flight are named ("Not back in llindex:
// <user> - <why>"), the run's health records MongoDB's failure, and the run
// driver is let go from its waits to end the run through its usual steps
// (Stop line, reports, status 253), leaving the waiting workers to the
// process end. Stored entries stay listed and nothing unstored is deleted:
// a user given up on never reaches its remover. This is one of the two
// ends outside the one way out of the process (run_end.h; the other is a
// fatal signal): the status still goes through it, but the workers given up
// on are never joined and their stores never closed.
//
// All three functions are safe from any thread.
#pragma once

#include <memory>

#include "base/duration.h"

namespace vardek {

struct RunContext;

// The grace period of the run: kStopGrace, which the program never changes;
// the test build of the program shortens it (control/main.cpp). Set before
// the run starts, read only afterwards.
extern Duration runGrace;

// Arms the timer for the run of ctx; needs its pool and handle in place.
void armRunGrace(const std::shared_ptr<RunContext>& ctx);

// The run is about to write its Stop line: a grace action under way
// finishes first, and a later one does nothing.
void endRunGrace();

// True once the run gave up on MongoDB inserts still waiting; the handle
// must then not be closed (its close would wait for them).
bool runGaveUp();

}  // namespace vardek
