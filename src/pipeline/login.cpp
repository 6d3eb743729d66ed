#include "pipeline/login.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/logger.h"
#include "base/number.h"
#include "base/quote.h"

namespace vardek {
namespace {

std::vector<std::string_view> splitColons(std::string_view entry) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = entry.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(entry.substr(start));
      return fields;
    }
    fields.push_back(entry.substr(start, colon - start));
    start = colon + 1;
  }
}

// The address of an entry with at least three fields: the whole text after
// the second colon when it is an IPv6 address, whose own colons split it
// into fields; otherwise field 2, so that "imap:<t>:10.0.0.1:extra" keeps
// "10.0.0.1".
std::string addressOf(std::string_view entry, const std::vector<std::string_view>& fields) {
  const size_t at = fields[0].size() + 1 + fields[1].size() + 1;
  const std::string rest(entry.substr(at));
  in6_addr parsed{};
  if (fields.size() > 3 && ::inet_pton(AF_INET6, rest.c_str(), &parsed) == 1) return rest;
  return std::string(fields[2]);
}

// The seconds that a nanosecond TimePoint can hold (about 292 years either
// side of 1970). Outside them the stored date would wrap, so such a time is
// refused like a number that does not fit at all.
constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
constexpr int64_t kMinSeconds = INT64_MIN / 1000000000;

// The entry's login time in seconds since 1970; an error for a field that is
// not a decimal number or lies outside those seconds.
Error loginSeconds(std::string_view field, int64_t* secs) {
  Error err = parseDecimal(field, secs);
  if (err.ok() && (*secs > kMaxSeconds || *secs < kMinSeconds)) {
    err = Error("strconv.ParseInt: parsing " + quote(field) + ": value out of range");
  }
  return err;
}

}  // namespace

LoginOutcome parseLogin(std::string_view user, std::string_view entry, std::string_view month,
                        const InsertClock& now) {
  LoginOutcome out;
  if (entry.empty()) {
    out.kind = LoginOutcome::Kind::Empty;
    out.report = spaced("Login empty: ", escaped(user));
    return out;
  }
  const std::vector<std::string_view> fields = splitColons(entry);
  if (fields.size() < 2 || fields[1].empty()) {
    out.kind = LoginOutcome::Kind::FormatError;
    out.report = spaced("Login format error: ", escaped(entry), escaped(user));
    return out;
  }
  int64_t secs = 0;
  if (Error err = loginSeconds(fields[1], &secs); !err.ok()) {
    out.kind = LoginOutcome::Kind::DateError;
    out.parseError = err;
    out.report =
        fmt::format("Date Error: {} - {} - {}\n", err.message(), escaped(user), escaped(entry));
    return out;
  }
  out.kind = LoginOutcome::Kind::Document;
  out.doc.User = std::string(user);
  out.doc.Protocol = std::string(fields[0]);
  // An entry with one colon (protocol and time only) keeps its login time
  // with an empty address.
  out.doc.Ip = fields.size() > 2 ? addressOf(entry, fields) : std::string();
  out.doc.Date = TimePoint(std::chrono::seconds(secs));
  out.doc.Insert = now();
  out.monthKey = monthKey(out.doc.Date);
  out.collection = collectionName(out.monthKey);
  out.currentMonth = out.monthKey == month;
  if (!out.currentMonth) out.fullName = std::string(kOtherMonthDatabase) + "." + out.collection;
  return out;
}

}  // namespace vardek
