// Bad and unusual input in one heavy run with eight workers: many users with
// long lists, malformed entries mixed in, login times of other months,
// non-UTF-8 bytes and NUL bytes in user names and entries, an empty user
// name, and very long entries. Every well-formed entry must be stored once,
// every malformed one reported once and gone from its list, and no user may
// stay behind.
//
// The system sends the bytes as they came from Redis. FerretDB accepts
// strings that are not UTF-8 but does not keep them: it gives them back with
// every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD,
// the way Go's encoders do. NUL bytes and valid multi-byte sequences come
// back as they were sent. The test expects exactly that.
//
// An entry whose document is larger than the server takes (its
// maxBsonObjectSize; beyond the message limit FerretDB would even drop the
// connection) is never sent: it is reported once by its user and size, and
// leaves its list like a malformed entry; the run goes on.
#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 8;

// Each byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points beyond U+10FFFF are not valid) becomes U+FFFD.
std::string replaceInvalidUtf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = c < 0x80                 ? 1
               : c >= 0xc2 && c <= 0xdf ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (b(i + k) & 0xc0) == 0x80;
    if (valid && n == 3) {
      valid = !(c == 0xe0 && b(i + 1) < 0xa0) && !(c == 0xed && b(i + 1) >= 0xa0);
    }
    if (valid && n == 4) {
      valid = !(c == 0xf0 && b(i + 1) < 0x90) && !(c == 0xf4 && b(i + 1) >= 0x90);
    }
    if (!valid) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out += s.substr(i, n);
    i += n;
  }
  return out;
}

using BadInput = f::FaultTest;

// The malformed entries and the report line that each one gets.
struct Malformed {
  std::string text;
  std::string report;
};
const Malformed kMalformed[] = {
    {"", "Login empty: "},
    {"imap", "Login format error: "},
    {"imap::10.0.0.1", "Login format error: "},
    {"imap:12ab:10.0.0.1", "Date Error: "},
    {"imap: 1489579200:10.0.0.1", "Date Error: "},
    {"imap:99999999999999999999:10.0.0.1", "Date Error: "},
    {"imap:-99999999999:10.0.0.1", "Date Error: "},  // beyond the nanosecond clock
    {std::string("\xff:\xfe\x00:x", 6), "Date Error: "},
};

TEST_F(BadInput, EveryEntryStoredOnceOrReportedOnce) {
  const int64_t now = test::nowSeconds() - 60;
  const int64_t dec2016 = 1481803200;
  f::Workload w;
  std::map<std::string, size_t> reports;  // report line start -> count
  // Long lists with malformed entries, other months and odd addresses.
  for (int u = 0; u < 60; ++u) {
    std::vector<std::string> list;
    for (int e = 0; e < 80; ++e) {
      const std::string ip = "10.7." + std::to_string(u) + "." + std::to_string(e);
      if (e % 9 == 4) {
        const Malformed& m = kMalformed[static_cast<size_t>(u + e) % std::size(kMalformed)];
        list.push_back(m.text);
        ++reports[m.report];
      } else if (e % 9 == 7) {
        list.push_back(f::entry("pop3", dec2016 + e, ip));
      } else if (e % 9 == 8) {
        list.push_back(f::entry("imap", now - e, "2001:db8::" + std::to_string(e)));
      } else {
        list.push_back(f::entry("imap", now - e, ip + ":extra:fields"));
      }
    }
    w.add("long" + std::to_string(u), list);
  }
  // One very long list: its removals go out in one flush.
  std::vector<std::string> longest;
  for (int e = 0; e < 3000; ++e) {
    longest.push_back(f::entry("imap", now - e,
                               "10.8." + std::to_string(e / 256) + "." + std::to_string(e % 256)));
  }
  w.add("longest", longest);
  // Odd user names and entries.
  const std::string t = std::to_string(now);
  w.storedForm(replaceInvalidUtf8);
  w.add("bin\xff\xfeuser", {"im\xff"
                            "ap:" +
                                t + ":10.0.0.1",
                            "imap:" + t + ":10.\xc3\x28.0.2", "imap:" + t + ":\xed\xa0\x80",
                            "imap:" + t + ":\xc0\xaf", "\xf8\x88\x80\x80\x80:" + t + ":x"});
  w.add(std::string("nul\0user", 8),
        {std::string("im\0ap:", 6) + t + ":10.0.0.1", "imap:" + t + std::string(":10.0\0.0.2", 10),
         std::string("\0:", 2) + t + std::string(":\0", 2)});
  w.add(std::string("\0", 1), {"imap:" + t + ":10.0.0.3"});
  w.add("", {"imap:" + t + ":10.0.0.4", ""});
  ++reports["Login empty: "];
  w.add("utf8-ユーザー", {"imap:" + t + ":例え", "ポップ:" + t + ":10.0.0.5"});
  w.add("a b:c", {"imap:" + t + ":10.0.0.6"});
  w.add("idle", {});
  w.add("big", {"imap:" + t + ":" + std::string(100 * 1024, 'x'),
                "imap:" + t + ":" + std::string(1024 * 1024, 'y'),
                std::string(100 * 1024, 'p') + ":" + t + ":10.0.0.7"});
  w.seed(redisServer().address());
  int64_t entries = 0;
  for (const auto& [user, list] : w.users()) entries += static_cast<int64_t>(list.size());

  Home home;
  Result r = test::run(f::runCommand(home, with(storeArgs(), {"-c", std::to_string(kWorkers)})));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.user, static_cast<int64_t>(w.users().size()));
  EXPECT_EQ(stop.login, entries);
  EXPECT_EQ(stop.rem, entries);
  EXPECT_EQ(stop.errors, 0);
  const std::string log = home.log();
  EXPECT_EQ(test::countOf(log, "Insert error"), 0u);
  for (const auto& [report, n] : reports) EXPECT_EQ(test::countOf(log, report), n) << report;

  f::Audit a = auditSettled(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(a.listed, 0);
  EXPECT_EQ(a.popped.size(), w.users().size());
  EXPECT_EQ(a.finished.size(), w.users().size());
  EXPECT_EQ(a.stored, w.wellFormed());
  EXPECT_EQ(f::total(a.duplicates), 0);

  // The stored document of the NUL user holds the bytes as they are.
  bool seen = false;
  for (const test::StoredLogin& d : mongo().find(db(), "lastlogin_" + test::monthKey(now))) {
    if (d.user != std::string("nul\0user", 8) || d.ip != std::string("10.0\0.0.2", 9)) continue;
    seen = true;
    EXPECT_NE(d.raw.find(std::string("\x02user\0\x09\0\0\0nul\0user\0", 19)), std::string::npos);
    EXPECT_NE(d.raw.find(std::string("\x02ip\0\x0a\0\0\0"
                                     "10.0\0.0.2\0",
                                     18)),
              std::string::npos);
  }
  EXPECT_TRUE(seen);
}

TEST_F(BadInput, EntryLargerThanTheServerTakesIsReportedAndLeavesTheList) {
  struct Case {
    std::string name;
    size_t bytes;  // of the entry's address field
  };
  const Case cases[] = {
      {"above the document limit", 17 * 1024 * 1024},
      {"above the message limit", 49 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const int64_t now = test::nowSeconds() - 60;
    f::Workload w;
    w.addMany("user", 100, 5, now);
    const std::string huge = f::entry("imap", now, std::string(c.bytes, 'z'));
    w.add("huge", {f::entry("imap", now, "10.0.0.1"), huge, f::entry("imap", now, "10.0.0.2")});
    w.seed(redisServer().address());

    Home home;
    Result r = test::run(
        f::runCommand(home, with(storeArgs(), {"-c", std::to_string(kWorkers), "-E", "1"})));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.rem, stop.login);
    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, "Insert error: "), 0u);
    EXPECT_EQ(test::countOf(log, "EXIT"), 0u);
    // By size and user, never by its bytes: the document holds the address
    // and the fixed fields.
    const std::string line = "Login too large: ";
    ASSERT_EQ(test::countOf(log, line), 1u) << log.substr(0, 2000);
    const size_t at = log.find(line) + line.size();
    const std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(rest.ends_with(" bytes - huge")) << rest;
    EXPECT_GT(std::stoll(rest), static_cast<int64_t>(c.bytes));
    EXPECT_LT(std::stoll(rest), static_cast<int64_t>(c.bytes) + 200);

    f::Audit a = auditNow(w);
    // The one entry that the audit misses is the huge one, gone from its
    // list and never stored.
    ASSERT_EQ(a.faults.size(), 1u);
    EXPECT_TRUE(a.faults[0].starts_with("huge: lost imap:")) << a.faults[0];
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(a.popped.size(), w.users().size());
    EXPECT_EQ(a.finished.size(), w.users().size());
    EXPECT_EQ(a.stored, w.wellFormed() - 1);
    EXPECT_EQ(f::total(a.duplicates), 0);
  }
}

}  // namespace
}  // namespace vardek
