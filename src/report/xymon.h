// The end-of-run status message for Xymon.
//
// sendStatus reports the run's health as one Xymon status message over a
// plain TCP connection: green with the login count when no insert failed,
// yellow with the error count otherwise. xymonSend delivers the bytes:
// connect, one write, close; nothing is read back. Failures print their line
// on standard output and in the log and change nothing else.
//
// Meant for the run driver's main thread; the pure statusMessage is
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "report/snapshot.h"

namespace vardek {

// "status <host>.vardek <colour> <time> \n\r<word>: <n>" for the given host
// (dots become commas), error and login counts and time; no line end. A run
// that failed (failure given: its error line, "Redis error: ...",
// "Mongodb error: ...", or the line of a start-up failure such as
// "Mongodb connect Error:  ...") is red, whatever the counts, and the
// message ends with one more line, that failure.
std::string statusMessage(std::string_view hostname, int64_t errors, int64_t logins, TimePoint now,
                          const std::optional<std::string>& failure = std::nullopt);

// Builds the message from to.hostname, the totals and the current time,
// prints "Sending:  <msg>" when to.debug is set, and sends it to to.xymon with
// xymonSend. Call only when to.xymon is not empty.
void sendStatus(const ReportTarget& to, const RunTotals& totals);

// Sends msg to address (":1984" appended when it has no port: no ":", or a
// bracketed IPv6 address alone). A connect or write failure prints "xymon
// connect error: " / "xymon write error: " and the reason on standard output
// and in the log, and is returned. The connect and the write are each
// bounded by kXymonTimeoutMs, so a Xymon host that drops packets holds the
// end of a run for seconds, not minutes.
Error xymonSend(std::string_view address, std::string_view msg);

// For -check: connects to address as xymonSend does and closes the
// connection without sending anything; prints nothing.
Error checkXymon(std::string_view address);

inline constexpr int kXymonTimeoutMs = 10000;

}  // namespace vardek
