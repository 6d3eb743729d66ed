/*
 * Checks two readers of signed 64-bit integers and two writers of doubles. The readers share a
 * signature and the wording of their errors, so checkInts runs the tables of both; they differ in
 * whether a prefix can change the base. The writers both give the shortest digits that identify
 * the value, and differ in whether an exponent may appear.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/number.h"

namespace vardek {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An empty reason marks a text that must be accepted; in the refused rows want is just a filler 0.
struct IntCase {
  const char* text;
  int64_t want;        // when reason is empty
  const char* reason;  // "", "invalid syntax" or "value out of range"
};

void checkInts(Error (*reader)(std::string_view, int64_t*), const std::vector<IntCase>& cases) {
  for (const IntCase& c : cases) {
    // No row wants 42, so it shows both a success that wrote nothing and a failure that wrote
    // something.
    int64_t got = 42;
    Error err = reader(c.text, &got);
    // Compares the characters; == on the bare pointers would compare addresses.
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
      EXPECT_EQ(got, c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.text;
    // Both readers report under the same "strconv.ParseInt" name, whichever was called.
    EXPECT_EQ(err.message(),
              std::string("strconv.ParseInt: parsing \"") + c.text + "\": " + c.reason);
    // Holds for range errors as well as syntax errors: no clamped limit is stored.
    EXPECT_EQ(got, 42) << c.text;
  }
}

TEST(ParseOptionInt, DecimalHexOctal) {
  // A leading 0x means hexadecimal and a leading 0 octal, so "010" is 8 and "08" fails on a digit
  // that octal lacks. The prefixes 0b and 0o and the underscore are refused. The sign is part of
  // the range check: 0x8000000000000000 is one too large, but with a minus it is exactly kMin.
  checkInts(parseOptionInt, {
                                {"0", 0, ""},
                                {"-0", 0, ""},
                                {"7", 7, ""},
                                {"+5", 5, ""},
                                {"-12", -12, ""},
                                {"010", 8, ""},
                                {"-010", -8, ""},
                                {"00", 0, ""},
                                {"0x1f", 31, ""},
                                {"0X1F", 31, ""},
                                {"-0x10", -16, ""},
                                {"9223372036854775807", kMax, ""},
                                {"-9223372036854775808", kMin, ""},
                                {"0x7fffffffffffffff", kMax, ""},
                                {"-0x8000000000000000", kMin, ""},
                                {"0777777777777777777777", kMax, ""},
                                {"9223372036854775808", 0, "value out of range"},
                                {"-9223372036854775809", 0, "value out of range"},
                                {"0x8000000000000000", 0, "value out of range"},
                                {"99999999999999999999", 0, "value out of range"},
                                {"", 0, "invalid syntax"},
                                {"-", 0, "invalid syntax"},
                                {"+", 0, "invalid syntax"},
                                {"x", 0, "invalid syntax"},
                                {"08", 0, "invalid syntax"},
                                {"0x", 0, "invalid syntax"},
                                {"0x1g", 0, "invalid syntax"},
                                {"0b1", 0, "invalid syntax"},
                                {"0o7", 0, "invalid syntax"},
                                {"1_000", 0, "invalid syntax"},
                                {" 1", 0, "invalid syntax"},
                                {"1 ", 0, "invalid syntax"},
                                {"--1", 0, "invalid syntax"},
                                {"1.5", 0, "invalid syntax"},
                            });
}

TEST(ParseDecimal, SignedBaseTenOnly) {
  // Leading zeros carry no meaning here: "010" is 10, where parseOptionInt gives 8, and "0x10" is
  // a syntax error. Blanks on either side are refused, not trimmed.
  checkInts(parseDecimal, {
                              {"1489579200", 1489579200, ""},
                              {"+1489579200", 1489579200, ""},
                              {"-86400", -86400, ""},
                              {"010", 10, ""},
                              {"0", 0, ""},
                              {"9223372036854775807", kMax, ""},
                              {"-9223372036854775808", kMin, ""},
                              {"9223372036854775808", 0, "value out of range"},
                              {"12ab", 0, "invalid syntax"},
                              {" 1489579200", 0, "invalid syntax"},
                              {"1489579200 ", 0, "invalid syntax"},
                              {"0x10", 0, "invalid syntax"},
                              {"", 0, "invalid syntax"},
                              {"+", 0, "invalid syntax"},
                              {"+-1", 0, "invalid syntax"},
                          });
}

TEST(FormatFloat, ShortestWithExponentOutsideTheRange) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain notation covers magnitudes from 0.0001 up to but not including 1e6: 999999.5 stays plain
  // while 1e6 becomes "1e+06", and 0.0000999 becomes "9.99e-05". The exponent has a sign and at
  // least two digits. 0.1 + 0.2 needs 17 digits to be told from 0.3, and negative zero keeps its
  // sign. The rows 5e-324 and 1.797...e308 are the smallest and largest positive finite doubles.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {12.3456789, "12.3456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {0.0000999, "9.99e-05"},
      {1e-7, "1e-07"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.2345e6, "1.2345e+06"},
      {-1.2345e6, "-1.2345e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.v), c.want) << c.want;
}

TEST(FormatFloatPlain, NeverAnExponent) {
  struct Case {
    double v;
    const char* want;
  };
  // Zeros fill the place of the exponent: 1.25e-5 is "0.0000125" and 1e21 is a 1 with 21 zeros.
  // The digits are still the shortest ones, so 123.456 doesn't show its longer binary expansion.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {2, "2"},
      {0.005, "0.005"},
      {-0.25, "-0.25"},
      {1234567, "1234567"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.25e-5, "0.0000125"},
      {123.456, "123.456"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloatPlain(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace vardek
