/*
 * Each direction is one pass over the bytes, and the plain and query forms differ only in a flag
 * that ties "+" to a blank.
 */
#include "base/percent.h"

#include <cctype>
#include <utility>

namespace vardek {
namespace {

bool decode(std::string_view text, bool plusIsBlank, std::string* out) {
  // Collected apart from *out, so an escape that fails late in text leaves no partial result
  // there.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      s += ' ';
      continue;
    }
    if (c != '%') {
      s += c;
      continue;
    }
    // Both digits must lie inside text: "%4" fails here, "%41" goes on.
    if (i + 2 >= text.size()) return false;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    s += static_cast<char>(hi * 16 + lo);
    // With the loop's own step this passes the whole escape, so a decoded "%" is not read again:
    // "%252F" gives "%2F".
    i += 2;
  }
  *out = std::move(s);
  return true;
}

std::string encode(std::string_view text, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // std::isalnum is undefined for a negative char, and the shift below needs 0 to 255.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      s += c;
    } else if (c == ' ' && blankAsPlus) {
      s += '+';
    } else {
      // A literal "+" lands here in both forms, as "%2B", so queryUnescape can tell it from a
      // blank.
      s += '%';
      s += kHex[u >> 4];
      s += kHex[u & 15];
    }
  }
  return s;
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view text, std::string* out) {
  return decode(text, false, out);
}

bool queryUnescape(std::string_view text, std::string* out) {
  return decode(text, true, out);
}

std::string percentEncode(std::string_view text) {
  return encode(text, false);
}

std::string queryEscape(std::string_view text) {
  return encode(text, true);
}

}  // namespace vardek
