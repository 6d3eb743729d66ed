#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "stores/mongo_login.h"

namespace vardek {
namespace {

TimePoint at(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

TEST(FormatLogin, FieldsInOrderWithStandardTimes) {
  struct Case {
    const char* zone;
    MongoLogin m;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Berlin",
       {"bob", "imap", "10.0.0.1", at(1489582800), at(1714723872, 123456789)},
       "{User:bob Protocol:imap Ip:10.0.0.1 Date:2017-03-15 14:00:00 +0100 CET "
       "Insert:2024-05-03 10:11:12.123456789 +0200 CEST}"},
      {"UTC",
       {"bob", "imap", "10.0.0.1", at(1489579200), at(1714723872, 500000000)},
       "{User:bob Protocol:imap Ip:10.0.0.1 Date:2017-03-15 12:00:00 +0000 UTC "
       "Insert:2024-05-03 08:11:12.5 +0000 UTC}"},
      {"UTC",
       {"", "", "", at(-86400), at(0)},
       "{User: Protocol: Ip: Date:1969-12-31 00:00:00 +0000 UTC Insert:1970-01-01 00:00:00 +0000 "
       "UTC}"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(formatLogin(c.m), c.want);
  }
}

std::string hex(const ObjectId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The _id under -once as another program computes it from the documented
// layout (these were computed with Python's hashlib): the time's low 32 bits
// big-endian, then SHA-256 of the length-prefixed user and entry and the
// occurrence number. A name with a NUL byte and a time before 1970 too.
TEST(OnceId, TimeThenDigestOfTheLengthPrefixedFields) {
  struct Case {
    std::string user, entry;
    uint32_t occurrence;
    int64_t secs;
    const char* want;
  };
  const Case cases[] = {
      {"bob", "imap:1489579200:10.0.0.1", 0, 1489579200, "58c92cc06e39086c5eb2267b"},
      {"bob", "imap:1489579200:10.0.0.1", 1, 1489579200, "58c92cc014a827f92e57a438"},
      {std::string("b\0ob", 4), "pop3:-1:x", 0, -1, "ffffffff0f19017c20176448"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(hex(onceId(c.user, c.entry, c.occurrence, at(c.secs))), c.want);
  }
  EXPECT_EQ(onceDigestInput("ab", "c", 258), std::string("\0\0\0\2ab\0\0\0\1c\0\0\1\2", 15));
  EXPECT_EQ(textKey("imap:1:a"), 0x971a39135ed38877u);
}

}  // namespace
}  // namespace vardek
