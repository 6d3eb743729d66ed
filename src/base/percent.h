// Percent-encoding, the one codec that the address readers (credentials of a
// redis:// or mongodb:// address) and the InfluxDB write target (its query)
// share. Two forms: the plain one, where "%XX" is a byte and a "+" is itself,
// and the query form, where a "+" read is a blank and a blank written is a
// "+". Written escapes are upper-case hex; the unreserved bytes (letters,
// digits, "-", "_", ".", "~") stay as they are.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vardek {

// The value of one hex digit (either case); -1 for any other byte.
int hexValue(char c);

// text with every "%XX" decoded; false, with *out untouched, on a "%" that is
// not followed by two hex digits. Callers word their own error.
bool percentDecode(std::string_view text, std::string* out);

// As percentDecode, and a "+" is a blank.
bool queryUnescape(std::string_view text, std::string* out);

// text with every byte but the unreserved ones as "%XX" ("a b/c" gives
// "a%20b%2Fc").
std::string percentEncode(std::string_view text);

// As percentEncode, but a blank becomes "+" ("a b/c" gives "a+b%2Fc").
std::string queryEscape(std::string_view text);

}  // namespace vardek
