// The login entry rules: what becomes of one element of a user's list.
// Pure: reads the entry, the user name, the run's month key and the clock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "stores/mongo_login.h"

namespace vardek {

// The database of every month's collection but the run's own.
inline constexpr std::string_view kOtherMonthDatabase = "lastlogin";

struct LoginOutcome {
  enum class Kind { Empty, FormatError, DateError, Document };
  Kind kind = Kind::Empty;
  // For Empty, FormatError and DateError: the report line the consumer
  // writes to the log, with its line feed.
  std::string report;
  // For DateError: the parse error.
  Error parseError;
  // For Document:
  MongoLogin doc;
  std::string monthKey;       // month key of doc.Date
  bool currentMonth = false;  // monthKey equals the run's Month: target is ll
  std::string collection;     // collectionName(monthKey)
  std::string fullName;       // for other months: "lastlogin.lastlogin_YYMM"
};

// Where the insert time comes from: the wall clock, or a fixed one in tests.
using InsertClock = std::function<TimePoint()>;

// month is the run's Month; now gives Insert (read once, after the time field
// parsed).
LoginOutcome parseLogin(std::string_view user, std::string_view entry, std::string_view month,
                        const InsertClock& now = nowTime);

}  // namespace vardek
