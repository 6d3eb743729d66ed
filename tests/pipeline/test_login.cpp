/*
 * Checks how one stored login entry, "protocol:seconds:address", becomes either a document with
 * its target collection or a report of why it was rejected. Tables of entries go through
 * parseLogin together with a user, the month key of the run and a clock that the test controls, so
 * every expected field can be compared exactly. The month key depends on the process time zone, so
 * each parseLogin test sets the zone before it parses anything.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "pipeline/login.h"

namespace vardek {
namespace {

using Kind = LoginOutcome::Kind;

void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  // The C library caches the zone, so a changed TZ may go unnoticed until tzset reads it again.
  // Both the variable and the cache belong to the whole process, and the setting outlives the
  // calling test.
  tzset();
}

// The sum is counted in nanoseconds, so whole seconds fit only from -9223372036 to 9223372036; the
// tables below use both ends.
TimePoint at(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

// 2024-05-03 08:11:12.123456789 UTC.
const TimePoint kInsert = at(1714723872, 123456789);
const InsertClock kClock = [] { return kInsert; };

TEST(CollectionName, MonthKeyAppended) {
  EXPECT_EQ(collectionName("1703"), "lastlogin_1703");
  // An empty key is not rejected; the prefix comes back alone.
  EXPECT_EQ(collectionName(""), "lastlogin_");
}

TEST(ParseLogin, Documents) {
  setZone("UTC");
  struct Case {
    const char* entry;
    const char* protocol;
    const char* ip;
    int64_t seconds;
    // Two digits of the year, then the month, in UTC here: -86400 is 31 December 1969, hence
    // "6912". The century is lost, so the lowest timestamp, in September 1677, gives "7709".
    const char* monthKey;
  };
  // An address that is not IPv6 ends at the next colon, which is why "2001:db8:::1" shrinks to
  // "2001". It is not validated otherwise: "x" and an empty address still make a document. The
  // timestamp may carry a sign.
  const Case cases[] = {
      {"imap:1489579200:10.0.0.1", "imap", "10.0.0.1", 1489579200, "1703"},
      {"pop3:1481803200:10.0.0.1", "pop3", "10.0.0.1", 1481803200, "1612"},
      // The text after the second colon is kept whole when it is an IPv6
      // address, and only then.
      {"imap:1489579200:2001:db8::1", "imap", "2001:db8::1", 1489579200, "1703"},
      {"imap:1489579200:::1", "imap", "::1", 1489579200, "1703"},
      {"imap:1489579200:::ffff:10.0.0.1", "imap", "::ffff:10.0.0.1", 1489579200, "1703"},
      {"imap:1489579200:2001:db8::1:x", "imap", "2001", 1489579200, "1703"},
      {"imap:1489579200:2001:db8:::1", "imap", "2001", 1489579200, "1703"},
      {"imap:+1489579200:10.0.0.1", "imap", "10.0.0.1", 1489579200, "1703"},
      {"imap:-86400:10.0.0.1", "imap", "10.0.0.1", -86400, "6912"},
      {"imap:1489579200:10.0.0.1:x", "imap", "10.0.0.1", 1489579200, "1703"},
      {":1489579200:10.0.0.1", "", "10.0.0.1", 1489579200, "1703"},
      {"imap:1489579200:", "imap", "", 1489579200, "1703"},
      {"imap:1489579200", "imap", "", 1489579200, "1703"},  // one colon: no address
      {"imap:0:x", "imap", "x", 0, "7001"},
      {"imap:9223372036:x", "imap", "x", 9223372036, "6204"},
      {"imap:-9223372036:x", "imap", "x", -9223372036, "7709"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LoginOutcome out = parseLogin("bob", c.entry, "1703", kClock);
    // The other fields are compared only for a document, so a different kind ends the test here.
    ASSERT_EQ(out.kind, Kind::Document);
    EXPECT_EQ(out.report, "");
    EXPECT_TRUE(out.parseError.ok());
    EXPECT_EQ(out.doc.User, "bob");
    EXPECT_EQ(out.doc.Protocol, c.protocol);
    EXPECT_EQ(out.doc.Ip, c.ip);
    EXPECT_EQ(out.doc.Date, at(c.seconds));
    EXPECT_EQ(out.doc.Insert, kInsert);
    EXPECT_EQ(out.monthKey, c.monthKey);
    EXPECT_EQ(out.collection, std::string("lastlogin_") + c.monthKey);
    // The view compares characters; two plain char pointers would compare addresses. "1703" must
    // match the month handed to parseLogin above.
    const bool current = std::string_view(c.monthKey) == "1703";
    EXPECT_EQ(out.currentMonth, current);
    // The full name, database included, is filled in only for another month: "1612" gives
    // "lastlogin.lastlogin_1612", while "1703" leaves it empty.
    EXPECT_EQ(out.fullName, current ? "" : std::string("lastlogin.lastlogin_") + c.monthKey);
  }
}

TEST(ParseLogin, MalformedEntries) {
  setZone("UTC");
  struct Case {
    const char* entry;
    Kind kind;
    const char* report;
    const char* parseError;  // for date errors
  };
  const Case cases[] = {
      {"", Kind::Empty, "Login empty:  bob\n", ""},
      {"imap", Kind::FormatError, "Login format error:  imap bob\n", ""},
      {"imap:", Kind::FormatError, "Login format error:  imap: bob\n", ""},
      {"imap::10.0.0.1", Kind::FormatError, "Login format error:  imap::10.0.0.1 bob\n", ""},
      {"::", Kind::FormatError, "Login format error:  :: bob\n", ""},
      {"imap:12ab:10.0.0.1", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"12ab\": invalid syntax - bob - "
       "imap:12ab:10.0.0.1\n",
       "strconv.ParseInt: parsing \"12ab\": invalid syntax"},
      {"imap:12ab:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"12ab\": invalid syntax - bob - imap:12ab:x\n",
       "strconv.ParseInt: parsing \"12ab\": invalid syntax"},
      {"imap: 1489579200:10.0.0.1", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \" 1489579200\": invalid syntax - bob - imap: "
       "1489579200:10.0.0.1\n",
       "strconv.ParseInt: parsing \" 1489579200\": invalid syntax"},
      {"imap:1.5:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"1.5\": invalid syntax - bob - imap:1.5:x\n",
       "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"imap:0x10:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"0x10\": invalid syntax - bob - imap:0x10:x\n",
       "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"imap:99999999999999999999:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"99999999999999999999\": value out of range - bob "
       "- imap:99999999999999999999:x\n",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      // Fits in int64, but not as nanoseconds since 1970.
      {"imap:9223372037:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"9223372037\": value out of range - bob - "
       "imap:9223372037:x\n",
       "strconv.ParseInt: parsing \"9223372037\": value out of range"},
      {"imap:-9223372037:x", Kind::DateError,
       "Date Error: strconv.ParseInt: parsing \"-9223372037\": value out of range - bob - "
       "imap:-9223372037:x\n",
       "strconv.ParseInt: parsing \"-9223372037\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    bool clockRead = false;
    LoginOutcome out = parseLogin("bob", c.entry, "1703", [&] {
      clockRead = true;
      return kInsert;
    });
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.report, c.report);
    // Only a date error carries a parse error; empty and format errors leave it ok with an empty
    // message.
    EXPECT_EQ(!out.parseError.ok(), c.kind == Kind::DateError);
    EXPECT_EQ(out.parseError.message(), c.parseError);
    // A rejected entry must not read the clock, since it has no insert time to fill.
    EXPECT_FALSE(clockRead);
  }
}

TEST(ParseLogin, MonthKeyFollowsTheLocalZone) {
  // 2016-12-31 23:30 UTC is already January in Berlin.
  const char* entry = "imap:1483227000:10.0.0.1";
  struct Case {
    const char* zone;
    // The run's month as passed in; currentMonth compares the entry's key with this, not with
    // today's date.
    const char* month;
    const char* key;
    bool current;
  };
  const Case cases[] = {
      {"UTC", "1612", "1612", true},
      {"Europe/Berlin", "1612", "1701", false},
      {"Europe/Berlin", "1701", "1701", true},
  };
  for (const Case& c : cases) {
    setZone(c.zone);
    LoginOutcome out = parseLogin("bob", entry, c.month, kClock);
    ASSERT_EQ(out.kind, Kind::Document) << c.zone;
    EXPECT_EQ(out.monthKey, c.key) << c.zone;
    EXPECT_EQ(out.currentMonth, c.current) << c.zone;
  }
  // The last case leaves the process in Berlin time, so the zone is put back.
  setZone("UTC");
}

TEST(ParseLogin, InsertIsReadOncePerDocument) {
  setZone("UTC");
  int reads = 0;
  InsertClock counting = [&] {
    ++reads;
    // The count is raised first, so the first reading ends in 873 and the second in 874. An extra
    // read within one call would shift these values or the total.
    return at(1714723872 + reads);
  };
  LoginOutcome first = parseLogin("alice", "imap:1489579200:1.2.3.4", "1703", counting);
  LoginOutcome second = parseLogin("alice", "imap:1489579200:1.2.3.4", "1703", counting);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(first.doc.Insert, at(1714723873));
  EXPECT_EQ(second.doc.Insert, at(1714723874));
}

}  // namespace
}  // namespace vardek
