// Quoting decodes UTF-8 itself, so that a byte that does not start or
// continue a valid sequence is shown as \xNN on its own. Whether a code
// point is printable follows the Unicode classes letters, marks, numbers,
// punctuation, symbols and the ASCII space: the C library's UTF-8 class
// table answers for assigned code points, and the classes it counts as
// printable but we do not (format characters, private use, spaces other
// than U+0020) are taken out by the ranges below.
#include "base/quote.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vardek {
namespace {

struct Range {
  uint32_t lo, hi;
};

// Spaces, separators, format characters and private use areas.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  for (const Range& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Decodes one UTF-8 sequence at the front of s; 0 when it is not valid
// (bad lead, bad continuation, overlong form, surrogate, above U+10FFFF).
size_t decode(std::string_view s, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    *cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    *cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    *cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3Fu);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// The named escape of a control character, or nullptr.
const char* namedEscape(uint32_t cp) {
  switch (cp) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Walks text one UTF-8 sequence at a time: put(cp, seq) appends the form of
// each valid one to *out, and a byte that starts none is written as \xNN on
// its own.
template <typename Put>
void eachSequence(std::string_view text, std::string* out, Put put) {
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t len = decode(text, &cp);
    if (len == 0) {
      *out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    put(cp, text.substr(0, len));
    text.remove_prefix(len);
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachSequence(text, &out, [&out](uint32_t cp, std::string_view seq) {
    if (cp == '\\') {
      out += "\\\\";
    } else if (const char* named = namedEscape(cp)) {
      out += named;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += seq;
    }
  });
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  eachSequence(text, &out, [&out](uint32_t cp, std::string_view seq) {
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (const char* named = namedEscape(cp)) {
      out += named;
    } else if (printable(cp)) {
      out += seq;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  });
  out += '"';
  return out;
}

}  // namespace vardek
