#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/duration.h"

namespace vardek {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// As nanoseconds this is 2562047h47m16.854775807s, and 1 ns more must be refused.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one larger than kMax, so it cannot be reached by reading a positive int64_t and
// negating it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, AcceptedForms) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Terms add up in whatever order they come: "10.5s4m" is 10.5 s + 240 s = 250500 ms, and a
  // leading minus covers the whole sum, so "-2m3.4s" is -(120 + 3.4) s. Fractions of a nanosecond
  // are dropped, not rounded: 0.8301034832854775807h is 2988372539827.72 ns and gives ...827. The
  // row of repeated threes still has to give the full 20 minutes, although its exact product lies
  // a tiny part of a nanosecond below.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"90s", seconds(90)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // micro sign
      {"12\xce\xbcs", microseconds(12)},  // Greek mu
      {"300ms", milliseconds(300)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"10.5s4m", milliseconds(250500)},
      {"-2m3.4s", -milliseconds(123400)},
      {"-5m", minutes(-5)},
      {"1h2m3s4ms5us6ns", nanoseconds(3723004005006)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", nanoseconds(2988372539827)},
      {"11688h", hours(11688)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
  };
  for (const Case& c : cases) {
    // No row wants -42, so a parse that reports success without writing the result fails even in
    // the zero rows.
    Duration got{-42};
    Error err = parseDuration(c.text, &got);
    EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
    EXPECT_EQ(got.count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RefusedFormsKeepTheTarget) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A number without a unit passes only when it is zero, hence "3" is refused here while "0" is
  // accepted above. A blank counts as part of the unit, so "1 s" names the unit " s". The message
  // quotes the text with bad bytes escaped. Limits hold for the sum too: 9223372036854ms775us808ns
  // is kMax + 1, though each term is in range.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"3", "time: missing unit in duration \"3\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      // Each term fits alone; their sum would wrap to zero.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    Duration got{-42};
    Error err = parseDuration(c.text, &got);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_EQ(err.message(), c.message);
    // No partial sum may leak out: "1h5" holds a valid hour before the missing unit, and the
    // target still keeps its old value.
    EXPECT_EQ(got.count(), -42) << c.text;
  }
}

TEST(FormatDuration, UnitForms) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second the largest fitting unit of ns, µs and ms is used, so 1100 ns is "1.1µs".
  // From one second on, the lower units stay even when zero ("1h0m0s"), and the fraction loses its
  // trailing zeros: 245001 ms is 4 * 60 + 5.001 s, "4m5.001s".
  const Case cases[] = {
      {Duration(0), "0"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(5), "5ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(300), "300\xc2\xb5s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2200), "2.2ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {seconds(245), "4m5s"},
      {milliseconds(245001), "4m5.001s"},
      {milliseconds(18367001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(11688), "11688h0m0s"},
      {microseconds(-1500), "-1.5ms"},
      {minutes(-5), "-5m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDuration, ReadsBack) {
  // The values cover each printed shape: 1001 needs a fraction and the micro sign, 3600000000001
  // becomes "1h0m0.000000001s", and kMin needs the extra unit of magnitude on the negative side.
  const int64_t values[] = {1, 999, 1001, 123456789, 3600000000001, kMax, kMin, -7};
  for (int64_t v : values) {
    Duration back{0};
    std::string text = formatDuration(Duration(v));
    ASSERT_TRUE(parseDuration(text, &back).ok()) << text;
    EXPECT_EQ(back.count(), v) << text;
  }
}

// The elapsed time of the Stop line and the reports: whole seconds plus the
// rest, so whole seconds stay exact.
TEST(DurationSeconds, WholeSecondsAndRest) {
  struct Case {
    Duration d;
    double want;
  };
  const Case cases[] = {
      {nanoseconds(0), 0.0},       {milliseconds(1500), 1.5},
      {minutes(2), 120.0},         {nanoseconds(1), 1e-9},
      {milliseconds(-1500), -1.5}, {Duration(12345678901), 12.0 + 345678901 * 1e-9},
      {hours(11688), 42076800.0},
  };
  for (const Case& c : cases) EXPECT_EQ(durationSeconds(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace vardek
