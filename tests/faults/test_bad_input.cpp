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
// An entry larger than the server's message limit makes FerretDB drop the
// connection. That is a connection failure: the handle fails every later
// insert, the entry stays in its list, its user goes back into llindex and
// the error limit ends the run (unless the set runs empty first, when the
// huge entry comes last); nothing is lost.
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

TEST_F(BadInput, EntryBeyondTheMessageLimitStopsTheRunWithNothingLost) {
  const int64_t now = test::nowSeconds() - 60;
  const std::string month = "lastlogin_" + test::monthKey(now);
  f::createCollections(mongoServer().uri(), {{db(), month}});
  f::Workload w;
  w.addMany("user", 100, 5, now);
  const std::string huge = f::entry("imap", now, std::string(49 * 1024 * 1024, 'z'));
  w.add("huge", {f::entry("imap", now, "10.0.0.1"), huge, f::entry("imap", now, "10.0.0.2")});
  w.seed(redisServer().address());

  Home home;
  Result r = test::run(
      f::runCommand(home, with(storeArgs(), {"-c", std::to_string(kWorkers), "-E", "20"})));
  ASSERT_EQ(r.startError, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  const std::string log = home.log();
  EXPECT_EQ(static_cast<int64_t>(test::countOf(log, "Insert error: ")), stop.errors);
  EXPECT_NE(log.find(" - huge\n"), std::string::npos);
  // Either the failures reached the limit and the stop request ended the
  // producers, or (the huge entry came late) the set ran empty first.
  // A run that reached the limit failed (253); one that did not ended 0.
  if (stop.errors >= 20) {
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(test::countOf(log, "EXIT  0\n"), 1u);
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::countOf(log, "EXIT"), 0u);
    EXPECT_EQ(test::countOf(log, "LLINDEX empty"), static_cast<size_t>(kWorkers));
  }

  f::Audit a = auditSettled(w);
  EXPECT_EQ(a.faults, std::vector<std::string>{});
  EXPECT_EQ(f::names(a.leftOut), std::vector<std::string>{});
  EXPECT_EQ(f::total(a.duplicates), 0);
  EXPECT_LE(a.storedAndListed.size(), static_cast<size_t>(kWorkers));
  // The huge entry was never stored and is still in its list, and its user
  // is back in llindex.
  const std::vector<std::string> list = redis().lrangeAll("huge");
  EXPECT_NE(std::find(list.begin(), list.end(), huge), list.end());
  EXPECT_EQ(a.popped.count("huge"), 0u);
  EXPECT_EQ(a.finished.count("huge"), 1u);
}

}  // namespace
}  // namespace vardek
