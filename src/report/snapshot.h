// The values the end-of-run reports are made from: the run's totals and the
// report targets, both taken by the run driver once the run has drained and
// handed over as plain values. Nothing in the reports reads a global.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vardek {

// The run's totals as the counters hold them at the end of the run.
struct RunTotals {
  int64_t user = 0;
  int64_t log = 0;
  int64_t err = 0;
  int64_t rem = 0;
  int64_t dup = 0;
  double stop = 0;  // elapsed seconds
  // The error line of a run whose store failed ("Redis error: ..." or
  // "Mongodb error: ...", no line end); none when none did.
  std::optional<std::string> failure;
  int64_t stored = 0;     // documents stored, duplicate keys included
  int64_t malformed = 0;  // entries reported as malformed
};

// Where the reports go and what they name.
struct ReportTarget {
  std::string hostname;  // the host that ran (-H)
  std::string database;  // the MongoDB database (-d), the point's domain tag
  std::string influxdb;  // the InfluxDB address (-i)
  std::string xymon;     // the Xymon server (-x)
  bool debug = false;    // the debug lines on standard output (-D)
};

}  // namespace vardek
