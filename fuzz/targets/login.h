// Fuzz target of the login entry rules. Input layout: one byte choosing the
// run's month, one byte giving the length of the user name, the user name,
// and the rest is the entry. Every outcome is checked against the rules it
// must follow, reading the entry independently of the implementation.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/number.h"
#include "base/quote.h"
#include "check.h"
#include "pipeline/login.h"

namespace vardek::fuzz {

inline void fuzzOneLogin(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static constexpr std::string_view kMonths[] = {"1703", "1612", "7001", ""};
  const std::string_view month = kMonths[data[0] % 4];
  const size_t userLen = std::min<size_t>(data[1], size - 2);
  const std::string_view user(reinterpret_cast<const char*>(data) + 2, userLen);
  const std::string_view entry(reinterpret_cast<const char*>(data) + 2 + userLen,
                               size - 2 - userLen);

  const TimePoint fixedNow(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  int clockReads = 0;
  LoginOutcome out = parseLogin(user, entry, month, [&] {
    ++clockReads;
    return fixedNow;
  });

  const size_t c1 = entry.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
  const size_t c3 = c2 == std::string_view::npos ? c2 : entry.find(':', c2 + 1);
  const std::string_view time =
      c1 == std::string_view::npos ? std::string_view() : entry.substr(c1 + 1, c2 - c1 - 1);

  using Kind = LoginOutcome::Kind;
  if (out.kind != Kind::Document) FUZZ_CHECK(clockReads == 0);
  switch (out.kind) {
    case Kind::Empty:
      FUZZ_CHECK(entry.empty());
      FUZZ_CHECK(out.report == "Login empty:  " + escaped(user) + "\n");
      return;
    case Kind::FormatError:
      FUZZ_CHECK(!entry.empty());
      FUZZ_CHECK(c1 == std::string_view::npos || time.empty());
      FUZZ_CHECK(out.report ==
                 "Login format error:  " + escaped(entry) + " " + escaped(user) + "\n");
      return;
    case Kind::DateError: {
      FUZZ_CHECK(c1 != std::string_view::npos && !time.empty());
      FUZZ_CHECK(!out.parseError.ok());
      FUZZ_CHECK(out.report == "Date Error: " + out.parseError.message() + " - " + escaped(user) +
                                   " - " + escaped(entry) + "\n");
      // Either not a decimal number at all, or one whose instant a
      // nanosecond clock cannot hold.
      int64_t secs = 0;
      if (parseDecimal(time, &secs).ok()) {
        FUZZ_CHECK(secs > INT64_MAX / 1'000'000'000 || secs < INT64_MIN / 1'000'000'000);
      }
      return;
    }
    case Kind::Document: {
      FUZZ_CHECK(c1 != std::string_view::npos && !time.empty());
      FUZZ_CHECK(clockReads == 1);
      FUZZ_CHECK(out.report.empty());
      FUZZ_CHECK(out.doc.User == user);
      FUZZ_CHECK(out.doc.Protocol == entry.substr(0, c1));
      if (c2 == std::string_view::npos) {
        FUZZ_CHECK(out.doc.Ip.empty());
      } else {
        // The whole rest when it is an IPv6 address, else field 2.
        const std::string rest(entry.substr(c2 + 1));
        in6_addr v6{};
        const bool whole =
            c3 != std::string_view::npos && ::inet_pton(AF_INET6, rest.c_str(), &v6) == 1;
        FUZZ_CHECK(out.doc.Ip ==
                   (whole ? rest
                          : std::string(entry.substr(c2 + 1, c3 == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : c3 - c2 - 1))));
      }
      int64_t secs = 0;
      FUZZ_CHECK(parseDecimal(time, &secs).ok());
      FUZZ_CHECK(out.doc.Date.time_since_epoch() == std::chrono::seconds(secs));
      FUZZ_CHECK(out.doc.Insert == fixedNow);
      FUZZ_CHECK(out.monthKey.size() == 4 &&
                 out.monthKey.find_first_not_of("0123456789") == std::string::npos);
      FUZZ_CHECK(out.monthKey == monthKey(out.doc.Date));
      FUZZ_CHECK(out.collection == "lastlogin_" + out.monthKey);
      FUZZ_CHECK(out.currentMonth == (out.monthKey == month));
      FUZZ_CHECK(out.fullName ==
                 (out.currentMonth ? std::string() : "lastlogin.lastlogin_" + out.monthKey));
      return;
    }
  }
  checkFailed("unknown outcome kind", __FILE__, __LINE__);
}

}  // namespace vardek::fuzz
