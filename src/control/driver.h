// The run driver: the main routine that wires one run together, and the
// steps of it that tests run on their own.
#pragma once

#include <string>

#include "base/error.h"
#include "control/dbs.h"
#include "control/options.h"
#include "control/stop_sources.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "pipeline/popped.h"
#include "report/snapshot.h"

namespace vardek {

// The time limits of a run: the program's own, which it never changes; the
// test build of the program shortens them (control/main.cpp). Every Redis
// pool of the run and of the check carries redis.
struct RunLimits {
  RedisPoolSettings redis;
  int mongoDialMs = mongo::kDialLimitMs;
  Duration grace = kStopGrace;      // run_grace.h
  Duration popDue = kPopRecordDue;  // pipeline/popped.h
};

// Runs one whole run, or the check, and returns the status the process
// ends with (status.h), that of an early end included; main ends the
// process with it (endRun). Returns only on the main thread's way out: the
// consumers and removers of a run still wait on their channels then.
int runDriver(int argc, char** argv, const RunLimits& limits = {});

// Opens d's MongoDB handle and the collection of the month key; on
// failure logs "Mongodb connect Error:  <err>", writes the same line on
// standard error and gives back that line as an error of code
// status::kMongoConnect, the status the run ends with (the driver then
// sends it as a red Xymon status and removes the PID file).
Error openMongo(const Dbs& d, const std::string& month, std::shared_ptr<MongoHandle>* mdb,
                Collection* ll);

}  // namespace vardek
