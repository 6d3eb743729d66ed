// The run configuration: the Options record, its static and derived defaults,
// the option table and the command-line parser that fills the record together
// with the endpoint fields of Dbs. Written on the main thread before any
// worker starts and only read afterwards, so no lock guards it.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "control/dbs.h"

namespace vardek {

// The program's version, "v" and the project's version in CMakeLists.txt.
inline constexpr std::string_view kVersion = "v" VARDEK_VERSION;

// Field order is visible: the Start line prints the record in this order.
struct Options {
  Duration RedisTTL = std::chrono::hours(11688);  // 487 days
  std::string CurrentPath;
  std::string Exe;
  std::string LogFile;
  std::string ConfigFile;
  Duration Timeout{0};
  int64_t MaxLogins = -1;
  bool Debug = false;
  bool Version = false;
  int64_t Concurrent = 1;
  int64_t MaxError = 100;
  // Documents per insert command (-b); 1 sends each entry on its own.
  int64_t BatchSize = 1;
  std::string Xymon;
  std::string Influxdb;
  std::string Hostname;
  std::string Month;
  std::string Pidfile;
  // The two operator options stay out of the Start line, which keeps the
  // printed form that log readers parse: a check prints no Start line, and
  // the metrics file names itself.
  bool Check = false;   // -check: try every target, change nothing, exit
  std::string Metrics;  // -metrics: the Prometheus text file written at the end
  // -lease: the per-user lease's lifetime in Redis; zero takes no lease.
  // Out of the Start line like the two above.
  Duration Lease{0};
  // -once: each document's _id derived from its entry, so that an entry
  // stored again is refused as a duplicate key. Out of the Start line too.
  bool Once = false;
};

// The field an option's value goes to. The kind of the option follows from
// the field's type: text, integer, duration, or boolean (a boolean takes a
// value only after "=").
using OptionField = std::variant<std::string Options::*, std::string Dbs::*, int64_t Options::*,
                                 Duration Options::*, bool Options::*>;

// The closed interval of values an integer option accepts; a value outside it
// is refused with "must be between <min> and <max>".
struct OptionRange {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// One registered option. Its row holds the name, the field (and so the
// kind), the range, the least length, the environment variable and whether
// the value must be a plain name: an option for an existing field is one
// new row; a new field also goes into its record (and, for Options, into
// formatOptions). Three options have a value rule of their own besides their
// row, written beside the parser (options.cpp: textRefusal, setDuration):
// -d a name MongoDB takes as a database, -i an http:// or https:// address,
// -t at least one second. The table is checked at compile time: names
// unique and not -h/-help, ranges only on integer rows.
struct Flag {
  std::string_view name;
  OptionField field;
  // Registered with the option; no output shows it, since the usage line
  // replaces the parser's own listing.
  std::string_view description;
  // Integer options only; the others keep the full range.
  OptionRange range{};
  // Text options only: a value holding a control character (C0, DEL or C1)
  // or a backslash is refused, for names that go into report lines and
  // InfluxDB tags.
  bool plainName = false;
  // The environment variable that gives the value when the option is not on
  // the command line; empty for none.
  std::string_view environment = {};
  // Duration options only: a value other than zero (which turns the option
  // off) must be at least this long; zero here takes any value.
  Duration leastOn{0};
};

// The options in registration order. The usage line is fixed text and does
// not follow the table.
std::span<const Flag> optionFlags();

// What the parse asks the caller to do next.
struct ParseResult {
  enum class Next { Run, Usage };
  Next next = Next::Run;
  // The line for standard error (with its line feed) when an argument could
  // not be read; empty for -h/-help and on success.
  std::string errorLine;
};

// Parses the arguments that follow argv[0] into o and the endpoint fields of
// d, by the flag rules: -name, --name, -name=value, -name value; booleans take
// a value only after "="; "--" ends the options; the last of repeated options
// wins. A word that is not an option ("-" too, and any word after "--") is
// refused with "argument <quoted> is not an option". Values are checked as
// well: -t at least one second, -d a name MongoDB takes as a database, -i an
// http:// or https:// address.
ParseResult parseArgs(const std::vector<std::string>& args, Options* o, Dbs* d);

// Sets the field of every option that has an environment form from that
// variable, read through lookup (null or empty: not set). Called before
// parseArgs, so an option on the command line wins. A value the option would
// refuse is refused the same way, the line naming the variable:
// "invalid value <quoted> for VARDEK_INFLUXDB: <reason>".
using EnvironmentLookup = const char* (*)(const char*);
ParseResult applyEnvironment(EnvironmentLookup lookup, Options* o, Dbs* d);

// The usage text followed by an empty line, as printed on standard output.
std::string usageText();

// "<argv0> v<version>\n", as "./vardek v3.0.0\n".
std::string versionLine(std::string_view argv0);

}  // namespace vardek
