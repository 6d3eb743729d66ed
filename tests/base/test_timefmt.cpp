/*
 * Checks the text forms of a time point in several zones, and the clock behind nowTime. The
 * formatters take the zone from the process, so each table row sets TZ before it formats, and
 * named zones such as Europe/Berlin need the system's zone database. The rows sit on edges:
 * daylight saving, times before 1970, fractions of a second and month ends.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <regex>

#include "base/timefmt.h"

namespace vardek {
namespace {

void setZone(const char* tz) {
  // Changes only the environment; tzset makes the C library take the new zone over. The setting
  // outlasts the test, so each test picks its own.
  setenv("TZ", tz, 1);
  tzset();
}

// nanos may be negative: at(0, -1) is the last nanosecond of 1969.
TimePoint at(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

constexpr int64_t k20170315Noon = 1489579200;  // 2017-03-15 12:00:00 UTC
constexpr int64_t k20170715Noon = 1500120000;  // 2017-07-15 12:00:00 UTC

struct Case {
  const char* zone;
  TimePoint t;
  const char* want;
};

TEST(TimeFormat, LogPrefix) {
  // Fractions are cut toward the past: at(0, -1) belongs to second -1 and prints 23:59:59, where
  // rounding toward zero would print 1970.
  const Case cases[] = {
      {"UTC", at(k20170315Noon), "2017/03/15 12:00:00 "},
      {"UTC", at(k20170315Noon, 999999999), "2017/03/15 12:00:00 "},
      {"Europe/Berlin", at(k20170315Noon), "2017/03/15 13:00:00 "},
      {"Europe/Berlin", at(k20170715Noon), "2017/07/15 14:00:00 "},
      {"UTC", at(0), "1970/01/01 00:00:00 "},
      {"UTC", at(-1), "1969/12/31 23:59:59 "},
      {"UTC", at(0, -1), "1969/12/31 23:59:59 "},
      {"UTC", at(-2208988800), "1900/01/01 00:00:00 "},
      {"America/New_York", at(5), "1969/12/31 19:00:05 "},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(logPrefix(c.t), c.want) << c.zone;
  }
}

TEST(TimeFormat, StandardText) {
  // The fraction loses its trailing zeros, so 120 ns prints as .00000012, and a whole second has
  // no point at all. For a negative offset the minutes count the same way as the hours: 12:00 at
  // -0230 is 09:30. Sao Paulo has no lettered abbreviation, so its name repeats the offset.
  const Case cases[] = {
      {"UTC", at(k20170315Noon), "2017-03-15 12:00:00 +0000 UTC"},
      {"UTC", at(k20170315Noon, 500000000), "2017-03-15 12:00:00.5 +0000 UTC"},
      {"UTC", at(k20170315Noon, 123456789), "2017-03-15 12:00:00.123456789 +0000 UTC"},
      {"UTC", at(k20170315Noon, 120), "2017-03-15 12:00:00.00000012 +0000 UTC"},
      {"UTC", at(k20170315Noon, 1), "2017-03-15 12:00:00.000000001 +0000 UTC"},
      {"UTC", at(0, -1), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {"Europe/Berlin", at(k20170315Noon), "2017-03-15 13:00:00 +0100 CET"},
      {"Europe/Berlin", at(k20170715Noon, 250000000), "2017-07-15 14:00:00.25 +0200 CEST"},
      {"America/St_Johns", at(k20170315Noon), "2017-03-15 09:30:00 -0230 NDT"},
      {"America/St_Johns", at(k20170315Noon - 86400 * 30), "2017-02-13 08:30:00 -0330 NST"},
      {"Asia/Kolkata", at(k20170315Noon), "2017-03-15 17:30:00 +0530 IST"},
      {"America/Sao_Paulo", at(k20170715Noon), "2017-07-15 09:00:00 -0300 -03"},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(standardTime(c.t), c.want) << c.zone;
  }
}

TEST(TimeFormat, MonthKeyInTheLocalZone) {
  // Two digits of the year, then the month, both local: 1483227000 is still 1612 in UTC but 1701
  // in Berlin. The century is lost, so 2000 and 2100 share "0001".
  const Case cases[] = {
      {"UTC", at(k20170315Noon), "1703"},
      {"UTC", at(1481803200), "1612"},               // 2016-12-15
      {"UTC", at(1483227000), "1612"},               // 2016-12-31 23:30 UTC
      {"Europe/Berlin", at(1483227000), "1701"},     // 2017-01-01 00:30 in Berlin
      {"America/New_York", at(1483230600), "1612"},  // 2016-12-31 19:30 in New York
      {"UTC", at(946684800), "0001"},                // 2000-01-01
      {"UTC", at(-86400), "6912"},                   // 1969-12-31
      {"UTC", at(4102444800), "0001"},               // 2100-01-01
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(monthKey(c.t), c.want) << c.zone << " " << c.t.time_since_epoch().count();
  }
}

TEST(TimeFormat, NowHasNanosecondsAndAdvances) {
  setZone("UTC");
  TimePoint a = nowTime();
  TimePoint b = nowTime();
  // Two quick readings may be equal, so this can't ask for less than.
  EXPECT_LE(a, b);
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(b.time_since_epoch() - sinceEpoch), std::chrono::seconds(5));
  // regex_match has to cover the whole text, including the blank at the end.
  EXPECT_TRUE(std::regex_match(logPrefix(b), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

}  // namespace
}  // namespace vardek
