// Integer readers in the wording the option errors and the date errors
// print, and the two printed forms of a double built from the shortest
// round-trip digits that std::to_chars gives.
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/quote.h"

namespace vardek {
namespace {

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

Error numError(std::string_view text, std::string_view reason) {
  std::string msg = "strconv.ParseInt: parsing ";
  msg += quote(text);
  msg += ": ";
  msg += reason;
  return Error(msg);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads text (sign already split off into neg) in base; the first fault
// met from the left decides the reason, as an overflow can come before a
// bad digit.
Error readInt(std::string_view whole, std::string_view digits, int base, bool neg, int64_t* out) {
  if (digits.empty()) return numError(whole, kSyntax);
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  const uint64_t b = static_cast<uint64_t>(base);
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = digitValue(c);
    if (d >= base) return numError(whole, kSyntax);
    if (overflow) continue;
    if (n > (limit - static_cast<uint64_t>(d)) / b) {
      overflow = true;
      continue;
    }
    n = n * b + static_cast<uint64_t>(d);
  }
  if (overflow) return numError(whole, kRange);
  *out = neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
  return Error();
}

struct Digits {
  std::string digits;  // significant digits, no leading or trailing zero
  int exp10 = 0;       // decimal exponent of the first digit: d1.d2d3... * 10^exp10
  bool neg = false;
};

// Splits the shortest scientific form "d.ddde+XX" into its digits and its
// exponent.
Digits shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Plain notation: the point goes after digit number exp10 + 1.
std::string plain(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

bool takeSign(std::string_view* text) {
  if (text->empty() || (text->front() != '+' && text->front() != '-')) return false;
  const bool neg = text->front() == '-';
  text->remove_prefix(1);
  return neg;
}

Error parseOptionInt(std::string_view text, int64_t* out) {
  std::string_view s = text;
  const bool neg = takeSign(&s);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return readInt(text, s.substr(2), 16, neg, out);
  }
  if (s.size() >= 2 && s[0] == '0') return readInt(text, s.substr(1), 8, neg, out);
  return readInt(text, s, 10, neg, out);
}

Error parseDecimal(std::string_view text, int64_t* out) {
  std::string_view s = text;
  const bool neg = takeSign(&s);
  return readInt(text, s, 10, neg, out);
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return special(v);
  Digits d = shortest(v);
  if (v == 0 || (d.exp10 >= -4 && d.exp10 < 6)) return plain(d);
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exp10 < 0 ? "e-" : "e+";
  int e = std::abs(d.exp10);
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

std::string formatFloatPlain(double v) {
  if (!std::isfinite(v)) return special(v);
  return plain(shortest(v));
}

}  // namespace vardek
