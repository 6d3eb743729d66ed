// Integer readers and the floating-point printed forms. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vardek {

// The option integer form: optional sign, then decimal digits, or hex digits
// after 0x/0X, or octal digits after a leading 0; must fit in int64.
// The error message is the reason ("invalid syntax", "value out of range"),
// worded as `strconv.ParseInt: parsing "x": invalid syntax`.
Error parseOptionInt(std::string_view text, int64_t* out);

// Base-10 signed integer: optional "+" or "-", then digits only, within the
// int64 range; anything else, blanks included, fails with the same message
// form as parseOptionInt.
Error parseDecimal(std::string_view text, int64_t* out);

// Removes a leading "+" or "-" from *text; true when it was "-". The one
// sign rule of the integer and duration readers.
bool takeSign(std::string_view* text);

// %v of a double: the shortest digits that read back to the same value, plain
// for 1e-4 <= |v| < 1e6 (12.3456789), else exponent form with a sign and at
// least two exponent digits (1.2345e+06, 1e-05). Also "NaN", "+Inf", "-Inf".
std::string formatFloat(double v);

// The shortest round-trip digits in plain notation, never an exponent, no
// decimal point for whole values: 1.5, 2, 0.005, 1234567.
std::string formatFloatPlain(double v);

}  // namespace vardek
