#include "base/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace vardek {
namespace {

struct Local {
  struct tm tm;
  int64_t nanos;  // 0 .. 999999999 within the second
};

// Breaks t down in the local zone (the zone is read from TZ on first use;
// whoever changes TZ later calls tzset). The seconds are floored so that times
// before 1970 keep a non-negative fraction.
Local breakDown(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Local l{};
  const time_t tt = static_cast<time_t>(secs);
  localtime_r(&tt, &l.tm);
  l.nanos = frac;
  return l;
}

}  // namespace

TimePoint nowTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string logPrefix(TimePoint t) {
  const Local l = breakDown(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", l.tm.tm_year + 1900,
                     l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

std::string standardTime(TimePoint t) {
  const Local l = breakDown(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                  l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  if (l.nanos != 0) {
    std::string frac = fmt::format("{:09d}", l.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long off = l.tm.tm_gmtoff;
  const long mins = std::labs(off) / 60;
  out += fmt::format(" {}{:02d}{:02d} ", off < 0 ? '-' : '+', mins / 60, mins % 60);
  out += l.tm.tm_zone != nullptr ? l.tm.tm_zone : "";
  return out;
}

std::string monthKey(TimePoint t) {
  const Local l = breakDown(t);
  const int year = ((l.tm.tm_year + 1900) % 100 + 100) % 100;
  return fmt::format("{:02d}{:02d}", year, l.tm.tm_mon + 1);
}

}  // namespace vardek
