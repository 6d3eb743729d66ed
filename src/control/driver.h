// The run driver: the main routine that wires one run together, and the
// steps of it that tests run on their own.
#pragma once

#include <string>

#include "control/options.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "report/snapshot.h"
#include "stores/dbs.h"

namespace vardek {

// Runs one whole run and returns the process status of the normal end;
// every failure before the workers start ends the process itself.
int runDriver(int argc, char** argv);

// Opens d's MongoDB handle for the month key; on failure logs
// "Mongodb connect Error:  <err>", writes the same line on standard error,
// sends it as a red Xymon status when -x is set, removes the PID file and
// ends the process at once with status::kMongoConnect.
void connectMongoOrExit(Dbs* d, const std::string& month);

// The reports' target and the run's totals, as the run driver hands them over.
ReportTarget reportTarget(const Options& o, const Dbs& d);
// The error line of the run's first store failure ("Redis error: <why>" or
// "Mongodb error: <why>", no line end); empty while the run is healthy.
std::string failureLine(Health& h);
// The totals of snapshot t after seconds of the run, with the failure line.
RunTotals runTotals(const Counter::Totals& t, double seconds, const std::string& failure);

}  // namespace vardek
