// The run driver: the main routine that wires one run together, and the
// steps of it that tests run on their own.
#pragma once

#include <string>

#include "base/error.h"
#include "control/options.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "report/snapshot.h"
#include "stores/dbs.h"

namespace vardek {

// Runs one whole run, or the check, and returns the status the process
// ends with (status.h), that of an early end included; main ends the
// process with it (endRun). Returns only on the main thread's way out: the
// consumers and removers of a run still wait on their channels then.
int runDriver(int argc, char** argv);

// Opens d's MongoDB handle for the month key; on failure logs
// "Mongodb connect Error:  <err>", writes the same line on standard error,
// sends it as a red Xymon status when -x is set, removes the PID file this
// run wrote and gives back that line as an error of code
// status::kMongoConnect, the status the run ends with.
Error openMongo(Dbs* d, const std::string& month);

// The reports' target and the run's totals, as the run driver hands them over.
ReportTarget reportTarget(const Options& o, const Dbs& d);
// The error line of the run's first store failure ("Redis error: <why>" or
// "Mongodb error: <why>", no line end); empty while the run is healthy.
std::string failureLine(Health& h);
// The totals of snapshot t after seconds of the run, with the failure line.
RunTotals runTotals(const Counter::Totals& t, double seconds, const std::string& failure);

}  // namespace vardek
