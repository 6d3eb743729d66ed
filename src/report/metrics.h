// The metrics file: the last run's figures in the Prometheus text format, for
// node_exporter's textfile collector, written once at the end of a run.
//
// The file is replaced whole: the text goes to a temporary file in the same
// folder (a name the collector skips), made readable by all (0644) so that a
// collector running as another user can read it, and is renamed over the
// old file, so a reader sees either the old file or the new one, never a
// part. Pure functions apart from the file access; meant for the run
// driver's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "report/snapshot.h"

namespace vardek {

// What one run leaves in the metrics file.
struct RunMetrics {
  RunTotals totals;
  int status = 0;                  // the exit status
  double endSeconds = 0;           // the run's end as Unix seconds
  double lastSuccess = 0;          // Unix seconds of the last run that ended with 0; 0: none known
  std::optional<int64_t> backlog;  // the size of llindex at the end; none: Redis not usable
};

// The file's text: every metric with its "# HELP" and "# TYPE" lines.
std::string metricsText(const RunMetrics& m);

// The value of vardek_last_success_timestamp_seconds in the file at path;
// 0 when the file is missing, unreadable or holds no such value.
double previousLastSuccess(const std::string& path);

// Makes and removes the temporary file that writeMetricsFile would make for
// path, so that a check finds a folder a run's end could not write in; an
// existing path must be a regular file for the rename to replace it.
Error probeMetricsFile(const std::string& path);

// Replaces the file at path with text as described above. On failure the old
// file stays as it was and no temporary file is left behind.
Error writeMetricsFile(const std::string& path, const std::string& text);

}  // namespace vardek
