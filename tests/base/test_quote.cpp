#include <gtest/gtest.h>

#include "base/quote.h"

namespace vardek {
namespace {

TEST(Quote, EscapesAndKeepsPrintableText) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},                // été
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"1\xc2\xb5s", "\"1\xc2\xb5s\""},                              // micro sign
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xffz", R"("a\xffz")"},
      {"\x85\x85", R"("\x85\x85")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Valid but not printable code points.
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.want) << c.want;
}

// The escaped form of outside text in printed lines: nothing that could end
// a line or steer a terminal gets through, the backslash is doubled so the
// form reads back, and every valid UTF-8 text without controls stays as it is.
TEST(Escaped, ControlsBadBytesAndTheBackslash) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"bob", "bob"},
      {"imap:1462280527:192.0.2.1", "imap:1462280527:192.0.2.1"},
      {"a \"quoted\" name", "a \"quoted\" name"},  // no quotes of its own
      {"bob\n2026/12/21 18:00:01 Stop", R"(bob\n2026/12/21 18:00:01 Stop)"},
      {"\r\t\a\b\f\v", R"(\r\t\a\b\f\v)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\x1b[2J", R"(\x1b[2J)"},  // ESC: a terminal's clear screen
      {"\x7f", R"(\x7f)"},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},  // C1 CSI as a code point
      {"\xc2\x80\xc2\x9f", R"(\u0080\u009f)"},
      {"\x9b", R"(\x9b)"},  // CSI as a lone byte: not UTF-8
      {"a\xffz", R"(a\xffz)"},
      {"\xc3(", R"(\xc3()"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // surrogate
      {"C:\\dir\\n", R"(C:\\dir\\n)"},      // a backslash is never taken for an escape
      {"J\xc3\xb6rg \xe2\x80\xa8 \xf0\x9f\x98\x80", "J\xc3\xb6rg \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space: printable enough, not a control
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace vardek
