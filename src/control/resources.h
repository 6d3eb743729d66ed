// Process resources taken care of at start, before the run needs them: the
// standard descriptors and the open-file limit. Main thread only, before any
// other thread exists.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vardek {

// Makes descriptors 0, 1 and 2 valid, onto /dev/null, where they are closed.
// A process started with one of them closed would otherwise get it back from
// its next open: standard output would land in the log file or on a Redis
// connection. Call it before anything else opens a file.
void openStandardDescriptors();

// Descriptors a run with concurrent worker indexes needs at most: two Redis
// connections (producer, remover) and up to one MongoDB connection per index,
// plus a margin for the standard descriptors, the log, the PID file, the
// MongoDB dial and the reports.
int64_t descriptorsNeeded(int64_t concurrent);

// Raises the soft open-file limit to the hard one and gives the soft limit
// then in force.
int64_t raiseFileLimit();

// Whether concurrent worker indexes fit into limit descriptors; the refusal's
// message is the line that refuses -c (with its line feed), naming the limit
// and the largest -c that fits.
Error fileLimitRefusal(int64_t concurrent, int64_t limit);

}  // namespace vardek
