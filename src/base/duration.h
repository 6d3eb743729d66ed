// Durations: a signed 64-bit count of nanoseconds, its option text form
// ("90s", "1.5h", "2h45m", "300ms") and its printed unit form ("1h30m0s",
// "2.5s", "1.5ms", "300µs", "5ns", "0"). Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vardek {

using Duration = std::chrono::nanoseconds;

// Reads the option form: an optional sign, then one or more decimal numbers
// each with an optional fraction and a unit (ns, us, µs with the micro sign
// U+00B5 or the Greek mu U+03BC, ms, s, m, h); a bare "0" needs no unit.
// On failure *out is untouched and the error's message is the reason, e.g.
// `time: invalid duration "1x"`, `time: missing unit in duration "5"`.
Error parseDuration(std::string_view text, Duration* out);

// The printed form: hours, minutes and seconds with leading zero units left
// out (1m30s, 1h0m0s, 11688h0m0s, 2.5s); under a second the largest of ms, µs
// and ns that gives a non-zero leading digit (1.5ms, 300µs, 5ns); zero as "0".
std::string formatDuration(Duration d);

// The seconds of d: its whole seconds plus the rest times 1e-9, so that a
// whole number of seconds stays exact.
double durationSeconds(Duration d);

}  // namespace vardek
