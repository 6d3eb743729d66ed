// The duration reader works on an unsigned magnitude of at most 2^63 ns so
// that the most negative duration reads back; the sign is applied last.
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/number.h"
#include "base/quote.h"

namespace vardek {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + quote(orig));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads [0-9]* into *x; false when the value passes 2^63.
bool leadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kLimit) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Reads [0-9]* after a decimal point; digits that would overflow the
// numerator are dropped, they are below a nanosecond anyway.
void leadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  bool overflow = false;
  *x = 0;
  *scale = 1;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    if (overflow) continue;
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

bool unitOf(std::string_view u, uint64_t* unit) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const Unit& k : kUnits) {
    if (k.name == u) {
      *unit = k.ns;
      return true;
    }
  }
  return false;
}

// Writes v / 10^prec with trailing fraction zeros dropped into the tail of
// buf ending at w; returns the new start.
size_t fmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Reads the number of one term ("1", "1.5", ".5", "1."): its whole part in
// *v, the digits of its fraction in *f over *scale. False when it has no
// digit or its whole part passes 2^63.
bool readNumber(std::string_view* s, uint64_t* v, uint64_t* f, double* scale) {
  if (!(s->front() == '.' || isDigit(s->front()))) return false;
  size_t before = s->size();
  if (!leadingInt(s, v)) return false;
  const bool pre = before != s->size();
  bool post = false;
  if (!s->empty() && s->front() == '.') {
    s->remove_prefix(1);
    before = s->size();
    leadingFraction(s, f, scale);
    post = before != s->size();
  }
  return pre || post;
}

// Reads the unit after a term's number: its length in ns.
Error readUnit(std::string_view* s, std::string_view orig, uint64_t* unit) {
  size_t i = 0;
  while (i < s->size() && (*s)[i] != '.' && !isDigit((*s)[i])) ++i;
  if (i == 0) return Error("time: missing unit in duration " + quote(orig));
  const std::string_view u = s->substr(0, i);
  s->remove_prefix(i);
  if (!unitOf(u, unit)) {
    return Error("time: unknown unit " + quote(u) + " in duration " + quote(orig));
  }
  return Error();
}

// Reads one term ("1.5h") off the front of *s: its length in ns, at most
// 2^63.
Error readTerm(std::string_view* s, std::string_view orig, uint64_t* ns) {
  uint64_t v = 0;
  uint64_t f = 0;
  double scale = 1;
  if (!readNumber(s, &v, &f, &scale)) return invalid(orig);
  uint64_t unit = 0;
  if (Error err = readUnit(s, orig, &unit); !err.ok()) return err;
  if (v > kLimit / unit) return invalid(orig);
  v *= unit;
  if (f > 0) {
    // A double is exact enough here: the fraction of the largest unit is
    // at most 3.6e12 ns.
    v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
    if (v > kLimit) return invalid(orig);
  }
  *ns = v;
  return Error();
}

// Writes u, below one second, as "<n>ns", "<n>µs" or "<n>ms" into the tail
// of buf ending at w; returns the new start.
size_t fmtBelowSecond(char* buf, size_t w, uint64_t u) {
  int prec = 0;
  buf[--w] = 's';
  if (u < 1000) {
    buf[--w] = 'n';
  } else if (u < 1000000) {
    prec = 3;
    buf[--w] = '\xb5';  // micro sign, UTF-8 C2 B5
    buf[--w] = '\xc2';
  } else {
    prec = 6;
    buf[--w] = 'm';
  }
  w = fmtFrac(buf, w, &u, prec);
  return fmtInt(buf, w, u);
}

// Writes u ns, one second or more, as "[<h>h][<m>m]<s>s" into the tail of
// buf ending at w; returns the new start.
size_t fmtSeconds(char* buf, size_t w, uint64_t u) {
  buf[--w] = 's';
  w = fmtFrac(buf, w, &u, 9);
  w = fmtInt(buf, w, u % 60);
  u /= 60;
  if (u == 0) return w;
  buf[--w] = 'm';
  w = fmtInt(buf, w, u % 60);
  u /= 60;
  if (u == 0) return w;
  buf[--w] = 'h';
  return fmtInt(buf, w, u);
}

}  // namespace

Error parseDuration(std::string_view text, Duration* out) {
  const std::string_view orig = text;
  std::string_view s = text;
  const bool neg = takeSign(&s);
  if (s == "0") {
    *out = Duration(0);
    return Error();
  }
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t v = 0;
    if (Error err = readTerm(&s, orig, &v); !err.ok()) return err;
    // Checked before the sum: two terms of 2^63 would wrap to zero.
    if (v > kLimit - total) return invalid(orig);
    total += v;
  }
  if (neg) {
    *out = Duration(total == kLimit ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(total));
    return Error();
  }
  if (total > kLimit - 1) return invalid(orig);
  *out = Duration(static_cast<int64_t>(total));
  return Error();
}

std::string formatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0";
  // Longest form: "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  const bool neg = n < 0;
  const uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  w = u < 1000000000 ? fmtBelowSecond(buf, w, u) : fmtSeconds(buf, w, u);
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

double durationSeconds(Duration d) {
  constexpr int64_t kSecond = 1000000000;
  const int64_t n = d.count();
  const int64_t whole = n / kSecond;  // truncates toward zero
  const int64_t rest = n - whole * kSecond;
  return static_cast<double>(whole) + static_cast<double>(rest) * 1e-9;
}

}  // namespace vardek
