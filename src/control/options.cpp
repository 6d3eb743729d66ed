// The option table below is the one place that ties an option name to its
// field, and so to its kind, its accepted range and its registered
// description; the parser and the tests go through it. The usage line is
// fixed text (see usageText).
#include "control/options.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/address.h"
#include "base/logger.h"
#include "base/number.h"
#include "base/quote.h"

namespace vardek {

namespace {

// The producer and the remover of a worker index each hold a Redis
// connection while they work on a user, so up to two per index are borrowed
// at once, and the Redis pool opens at most 1000.
constexpr int64_t kMaxConcurrent = 500;
// A batch's documents are held in memory until its command is answered; a
// thousand small documents are far below a server's limits, which cut a
// batch of large ones further.
constexpr int64_t kMaxBatchSize = 1000;

// In registration order.
constexpr Flag kFlags[] = {
    {"x", &Options::Xymon, "xymon server", {}, false, "VARDEK_XYMON"},
    {"i", &Options::Influxdb, "influxdb server", {}, false, "VARDEK_INFLUXDB"},
    {"H", &Options::Hostname, "hostname", {}, true},
    {"m", &Dbs::MongoUri, "Mongodb", {}, false, "VARDEK_MONGO"},
    {"d", &Dbs::Database, "Mongodb Database", {}, true},
    {"r", &Dbs::RedisUri, "Redis", {}, false, "VARDEK_REDIS"},
    {"l", &Options::LogFile, "Logs filename"},
    {"L", &Options::MaxLogins, "Max lastlogins"},
    {"t", &Options::RedisTTL, "Redis keys TTL"},
    {"v", &Options::Version, "Version"},
    {"T", &Options::Timeout, "Running timeout"},
    {"D", &Options::Debug, "Debug"},
    {"c", &Options::Concurrent, "Concurrent thread", {0, kMaxConcurrent}},
    {"E", &Options::MaxError, "Max Mongodb Error"},
    {"p", &Options::Pidfile, "pid file"},
    {"check", &Options::Check, "Check the settings"},
    {"metrics", &Options::Metrics, "Metrics file"},
    {"b", &Options::BatchSize, "Mongodb insert batch size", {1, kMaxBatchSize}},
    // A lease shorter than this would be renewed every few seconds, and a
    // renewal that comes late cuts the user.
    {"lease", &Options::Lease, "Redis lease per user", {}, false, {}, std::chrono::seconds(10)},
    {"once", &Options::Once, "Store each entry at most once"},
};

bool isBool(const Flag& f) {
  return std::holds_alternative<bool Options::*>(f.field);
}

constexpr bool isText(const Flag& f) {
  return std::holds_alternative<std::string Options::*>(f.field) ||
         std::holds_alternative<std::string Dbs::*>(f.field);
}

// A C0 control byte, DEL, a C1 control character in its UTF-8 form, or a
// backslash. Neither a host name nor a MongoDB database name can hold one,
// and the InfluxDB line protocol has no form for a backslash at the end of a
// tag value (InfluxDB 1.x refuses the point) nor undoes an escaped one.
bool holdsControlOrBackslash(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F || b == '\\') return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A name the parser can reach (no leading dash, no "="), given once, not one
// of the help names, a range only where the value is an integer and a least
// length only where it is a duration.
constexpr bool wellFormed(std::span<const Flag> flags) {
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = flags[i];
    if (f.name.empty() || f.name[0] == '-' || f.name.find('=') != std::string_view::npos ||
        f.name == "h" || f.name == "help" || f.range.min > f.range.max) {
      return false;
    }
    const OptionRange any;
    if (!std::holds_alternative<int64_t Options::*>(f.field) &&
        (f.range.min != any.min || f.range.max != any.max)) {
      return false;
    }
    if ((f.plainName || !f.environment.empty()) && !isText(f)) return false;
    if (!std::holds_alternative<Duration Options::*>(f.field) && f.leastOn != Duration::zero()) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (flags[j].name == f.name) return false;
    }
  }
  return true;
}
static_assert(wellFormed(kFlags));

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool parseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view w : kTrue) {
    if (s == w) {
      *out = true;
      return true;
    }
  }
  for (std::string_view w : kFalse) {
    if (s == w) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Whether MongoDB takes name as a database; the refusal says why. Every
// insert of the run would fail on a name it refuses.
Error databaseRefusal(std::string_view name) {
  constexpr size_t kMaxDatabaseName = 63;
  if (name.size() > kMaxDatabaseName) {
    return Error(fmt::format("a database name is at most {} bytes", kMaxDatabaseName));
  }
  constexpr std::string_view kRefused("/\\. \"$*<>:|?\0", 13);
  if (name.find_first_of(kRefused) != std::string_view::npos) {
    return Error("a database name holds none of / \\ . space \" $ * < > : | ? NUL");
  }
  return Error();
}

// The value rules of the two text options whose values have a grammar of
// their own (the database name, the InfluxDB address); the other text
// options take any value, or any plain name. These are the only rules that
// name a field instead of standing in the option's row: each belongs to one
// option alone.
Error textRefusal(const Flag& f, std::string_view value) {
  if (f.field == OptionField(&Dbs::Database)) return databaseRefusal(value);
  if (f.field == OptionField(&Options::Influxdb) && !value.empty()) {
    std::string scheme(value.substr(0, value.find("://")));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https")) {
      return Error("the address must start with http:// or https://");
    }
  }
  return Error();
}

// Sets a duration option; a refusal says why. Besides the row's least
// length, -t has a floor of its own (see below).
Error setDuration(const Flag& f, Duration Options::*field, std::string_view value, Options* o) {
  Duration v{0};
  if (!parseDuration(value, &v).ok()) return Error("parse error");
  // Redis takes the expiry in whole seconds: below one second it would be
  // "expire 0", which deletes the list with the entries still in it.
  if (field == &Options::RedisTTL && v < std::chrono::seconds(1)) {
    return Error("must be at least 1s");
  }
  if (f.leastOn != Duration::zero() && v != Duration::zero() && v < f.leastOn) {
    return Error(fmt::format("must be 0 or at least {}", formatDuration(f.leastOn)));
  }
  o->*field = v;
  return Error();
}

// Sets a value option; a refusal's message is the reason of the "invalid
// value" line. A refused value leaves the field as it was.
Error setValue(const Flag& f, std::string_view value, Options* o, Dbs* d) {
  if (f.plainName && holdsControlOrBackslash(value)) {
    return Error("holds a control character or a backslash");
  }
  if (Error why = textRefusal(f, value); !why.ok()) return why;
  if (auto field = std::get_if<std::string Options::*>(&f.field)) {
    o->*(*field) = std::string(value);
    return Error();
  }
  if (auto field = std::get_if<std::string Dbs::*>(&f.field)) {
    d->*(*field) = std::string(value);
    return Error();
  }
  if (auto field = std::get_if<Duration Options::*>(&f.field)) {
    return setDuration(f, *field, value, o);
  }
  int64_t v = 0;
  if (Error err = parseOptionInt(value, &v); !err.ok()) {
    return Error(err.message().ends_with("value out of range") ? "value out of range"
                                                               : "parse error");
  }
  if (v < f.range.min || v > f.range.max) {
    return Error(fmt::format("must be between {} and {}", f.range.min, f.range.max));
  }
  o->*std::get<int64_t Options::*>(f.field) = v;
  return Error();
}

}  // namespace

namespace {

// A refused value as its line shows it: an InfluxDB address may carry a
// password, shown masked.
std::string shownValue(const Flag& f, std::string_view value) {
  return f.field == OptionField(&Options::Influxdb) ? maskedInfluxAddress(value)
                                                    : std::string(value);
}

// The result of a refused argument: the usage, with line on standard error.
ParseResult refused(std::string line) {
  ParseResult result;
  result.next = ParseResult::Next::Usage;
  result.errorLine = std::move(line) + "\n";
  return result;
}

// The program takes no word that is not an option: one would drop every
// option after it without a word, so it is refused, also after "--".
ParseResult strayWord(const std::string& word) {
  return refused(fmt::format("argument {} is not an option", quote(word)));
}

// A name that is no option's: -h and -help ask for the usage, others are
// refused.
ParseResult unknownFlag(std::string_view name) {
  if (name == "h" || name == "help") return ParseResult{ParseResult::Next::Usage, ""};
  return refused(fmt::format("flag provided but not defined: -{}", name));
}

// Sets the boolean f, true unless a value after "=" says otherwise.
std::optional<ParseResult> setBoolFlag(const Flag& f, std::string_view name, bool hasValue,
                                       std::string_view value, Options* o) {
  bool v = true;
  if (hasValue && !parseBool(value, &v)) {
    return refused(
        fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
  }
  o->*std::get<bool Options::*>(f.field) = v;
  return std::nullopt;
}

// Sets the value option f, or refuses the value.
std::optional<ParseResult> setValueFlag(const Flag& f, std::string_view name,
                                        std::string_view value, Options* o, Dbs* d) {
  const Error reason = setValue(f, value, o, d);
  if (reason.ok()) return std::nullopt;
  return refused(fmt::format("invalid value {} for flag -{}: {}", quote(shownValue(f, value)), name,
                             reason.message()));
}

// Reads the option at args[*k], and the word after it when that is its
// value, moving *k past them. The result to give back at once (a refusal or
// the usage); none once the option is set.
std::optional<ParseResult> takeOption(const std::vector<std::string>& args, size_t* k, Options* o,
                                      Dbs* d) {
  const std::string& s = args[*k];
  std::string_view name = std::string_view(s).substr(s[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return refused("bad flag syntax: " + s);
  ++*k;
  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  const Flag* f = findFlag(name);
  if (f == nullptr) return unknownFlag(name);
  if (isBool(*f)) return setBoolFlag(*f, name, hasValue, value, o);
  if (!hasValue) {
    if (*k == args.size()) return refused(fmt::format("flag needs an argument: -{}", name));
    value = args[(*k)++];
  }
  return setValueFlag(*f, name, value, o, d);
}

}  // namespace

ParseResult parseArgs(const std::vector<std::string>& args, Options* o, Dbs* d) {
  size_t k = 0;
  while (k < args.size()) {
    const std::string& s = args[k];
    if (s.size() < 2 || s[0] != '-') return strayWord(s);
    if (s == "--") {
      // "--" ends the options and is dropped.
      if (k + 1 < args.size()) return strayWord(args[k + 1]);
      break;
    }
    if (std::optional<ParseResult> end = takeOption(args, &k, o, d)) return *end;
  }
  return ParseResult{};
}

ParseResult applyEnvironment(EnvironmentLookup lookup, Options* o, Dbs* d) {
  for (const Flag& f : kFlags) {
    if (f.environment.empty()) continue;
    const char* value = lookup(std::string(f.environment).c_str());
    if (value == nullptr || value[0] == '\0') continue;
    // Refused even when the option is also on the command line: a setting
    // that a service's every run would read wrongly is fixed where it is
    // kept, not passed over in silence.
    const Error reason = setValue(f, value, o, d);
    if (reason.ok()) continue;
    return refused(fmt::format("invalid value {} for {}: {}", quote(shownValue(f, value)),
                               f.environment, reason.message()));
  }
  return ParseResult{};
}

std::span<const Flag> optionFlags() {
  return kFlags;
}

// Fixed text, kept as a literal rather than built from the table: it lists
// twelve of the twenty options, in an order of its own, with placeholders that
// are not the descriptions ("<mongo uri>" for "Mongodb"), and the program
// name does not follow argv[0].
std::string usageText() {
  return "Usage: vardek -m <mongo uri> -r <redis uri> -t <redis keys ttl> -l <logfile> -c "
         "<concurrent thread> -b <insert batch size> -T <running ttl> -x <xymon server> -H "
         "<hostname> -i <influxdb uri> -lease <redis lease ttl> -v\n\n";
}

std::string versionLine(std::string_view argv0) {
  return fmt::format("{} {}\n", argv0, kVersion);
}

}  // namespace vardek
