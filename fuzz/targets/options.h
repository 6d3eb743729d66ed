// Fuzz target of the option parser and its value readers. The input is an
// argument vector: its elements are the pieces between NUL bytes, as a real
// argv can hold any byte but NUL. Each piece is also read on its own as a
// duration and as an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/number.h"
#include "check.h"
#include "control/dbs.h"
#include "control/options.h"

namespace vardek::fuzz {

inline bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

inline void checkDuration(std::string_view text) {
  const Duration sentinel(-12345);
  Duration d = sentinel;
  if (Error err = parseDuration(text, &d); !err.ok()) {
    FUZZ_CHECK(d == sentinel);
    FUZZ_CHECK(startsWith(err.message(), "time: "));
    return;
  }
  // The printed form reads back to the same value, over the whole range.
  Duration again = sentinel;
  FUZZ_CHECK(parseDuration(formatDuration(d), &again).ok());
  FUZZ_CHECK(again == d);
}

inline void checkInt(std::string_view text) {
  int64_t v = 0;
  if (Error err = parseOptionInt(text, &v); !err.ok()) {
    FUZZ_CHECK(startsWith(err.message(), "strconv.ParseInt: parsing "));
    FUZZ_CHECK(err.message().ends_with(": invalid syntax") ||
               err.message().ends_with(": value out of range"));
  } else {
    int64_t again = 0;
    FUZZ_CHECK(parseOptionInt(std::to_string(v), &again).ok());
    FUZZ_CHECK(again == v);
  }
  // The decimal reader accepts a subset of the option form: whatever it
  // reads, the option reader reads to the same value unless a leading zero
  // makes it octal there.
  int64_t dec = 0;
  if (parseDecimal(text, &dec).ok()) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.size() == 1 || digits[0] != '0') {
      int64_t opt = 0;
      FUZZ_CHECK(parseOptionInt(text, &opt).ok());
      FUZZ_CHECK(opt == dec);
    }
  }
}

inline void fuzzOneOptions(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  for (const std::string& a : args) {
    checkDuration(a);
    checkInt(a);
  }

  Options o;
  Dbs d;
  ParseResult r = parseArgs(args, &o, &d);
  if (r.next == ParseResult::Next::Run) FUZZ_CHECK(r.errorLine.empty());
  if (!r.errorLine.empty()) {
    FUZZ_CHECK(r.next == ParseResult::Next::Usage);
    FUZZ_CHECK(r.errorLine.back() == '\n');
    // Values are quoted, so only a line that shows the argument or the
    // option name unquoted can hold a line feed of the input.
    FUZZ_CHECK(r.errorLine.find('\n') == r.errorLine.size() - 1 ||
               startsWith(r.errorLine, "bad flag syntax: ") ||
               startsWith(r.errorLine, "flag provided but not defined: -"));
    FUZZ_CHECK(startsWith(r.errorLine, "flag provided but not defined: -") ||
               startsWith(r.errorLine, "bad flag syntax: ") ||
               startsWith(r.errorLine, "flag needs an argument: -") ||
               startsWith(r.errorLine, "invalid value ") ||
               startsWith(r.errorLine, "invalid boolean value ") ||
               startsWith(r.errorLine, "argument "));
  }
  // A line for an undefined option never names a registered one.
  const std::string_view undefined = "flag provided but not defined: -";
  if (startsWith(r.errorLine, undefined)) {
    const std::string_view name =
        std::string_view(r.errorLine)
            .substr(undefined.size(), r.errorLine.size() - 1 - undefined.size());
    for (const Flag& f : optionFlags()) FUZZ_CHECK(f.name != name);
  }
  // No expiry below one second is ever taken: Redis would delete the lists.
  FUZZ_CHECK(o.RedisTTL >= std::chrono::seconds(1));
  // Every integer option stays within the range its row accepts.
  for (const Flag& f : optionFlags()) {
    if (auto field = std::get_if<int64_t Options::*>(&f.field)) {
      const int64_t v = o.*(*field);
      FUZZ_CHECK(v >= f.range.min && v <= f.range.max);
    }
  }
  // The driver sizes its per-index tables by Concurrent.
  FUZZ_CHECK(o.Concurrent >= 0);
  // No option sets these two.
  FUZZ_CHECK(o.ConfigFile.empty());
  FUZZ_CHECK(o.Month.empty());
}

}  // namespace vardek::fuzz
