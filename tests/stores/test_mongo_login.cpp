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

}  // namespace
}  // namespace vardek
