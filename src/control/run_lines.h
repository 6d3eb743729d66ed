// The lines a run writes of itself, and what its reports are given: the
// Start line's record of the options, the Stop line, the failure line of a
// run whose store failed, and the totals and target of the InfluxDB point
// and the Xymon status. Their texts are the system's output, which log
// readers parse: each is made here alone. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "control/dbs.h"
#include "control/options.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "report/snapshot.h"

namespace vardek {

// %+v of the record: {RedisTTL:11688h0m0s CurrentPath:/opt/vardek ...}.
std::string formatOptions(const Options& o);

// The Stop line of totals t after seconds, with its line end "\n\r".
std::string stopLine(const Counter::Totals& t, double seconds);

// The reports' target and the run's totals, as the run driver hands them over.
ReportTarget reportTarget(const Options& o, const Dbs& d);
// The error line of the run's first store failure ("Redis error: <why>" or
// "Mongodb error: <why>", no line end); none while the run is healthy.
std::optional<std::string> failureLine(Health& h);
// The totals of snapshot t after seconds of the run, with the failure line.
RunTotals runTotals(const Counter::Totals& t, double seconds,
                    const std::optional<std::string>& failure);

}  // namespace vardek
