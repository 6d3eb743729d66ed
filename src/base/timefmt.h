// Wall-clock time values and their text forms, all in the local time zone
// (from TZ as usual). Thread-safe: uses localtime_r only.
#pragma once

#include <chrono>
#include <string>

namespace vardek {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Now, with nanosecond resolution.
TimePoint nowTime();

// The log line prefix: "2006/01/02 15:04:05 " (one trailing space).
std::string logPrefix(TimePoint t);

// The standard text form: "2016-05-03 13:02:07.5 +0000 UTC": up to nine
// fraction digits with trailing zeros dropped (no point when none is left),
// the zone offset as +hhmm/-hhmm and the zone abbreviation.
std::string standardTime(TimePoint t);

// Two-digit year and two-digit month: 1703 for March 2017.
std::string monthKey(TimePoint t);

}  // namespace vardek
