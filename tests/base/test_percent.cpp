// The one percent codec of the address readers and the InfluxDB query: both
// forms read back what they write, a broken escape fails and leaves the
// output alone, and only the query form treats "+" and blanks specially.
#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"

namespace vardek {
namespace {

TEST(Percent, HexValueOfEveryDigitAndNoOther) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  for (char c : std::string("gG/:@`% ")) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(Percent, DecodeBothForms) {
  struct Case {
    std::string in;
    bool ok;
    std::string plain;  // percentDecode
    std::string query;  // queryUnescape
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"p%40ss", true, "p@ss", "p@ss"},
      {"%2f%2F", true, "//", "//"},
      {"a+b%20c", true, "a+b c", "a b c"},
      {"%00x", true, std::string("\0x", 2), std::string("\0x", 2)},
      {"%", false, "", ""},
      {"ab%4", false, "", ""},
      {"%4g", false, "", ""},
      {"%%41", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string plain = "untouched";
    std::string query = "untouched";
    EXPECT_EQ(percentDecode(c.in, &plain), c.ok) << c.in;
    EXPECT_EQ(queryUnescape(c.in, &query), c.ok) << c.in;
    EXPECT_EQ(plain, c.ok ? c.plain : "untouched") << c.in;
    EXPECT_EQ(query, c.ok ? c.query : "untouched") << c.in;
  }
}

TEST(Percent, EncodeBothFormsAndReadBack) {
  EXPECT_EQ(percentEncode("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(percentEncode("a b/c@d:e"), "a%20b%2Fc%40d%3Ae");
  EXPECT_EQ(queryEscape("a b/c+d"), "a+b%2Fc%2Bd");
  EXPECT_EQ(percentEncode("\xff\x01"), "%FF%01");
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string back;
  ASSERT_TRUE(percentDecode(percentEncode(all), &back));
  EXPECT_EQ(back, all);
  ASSERT_TRUE(queryUnescape(queryEscape(all), &back));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace vardek
