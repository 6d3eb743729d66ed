// The lines a run writes of itself and the totals its reports carry
// (run_lines.h).
#include "control/run_lines.h"

#include <fmt/format.h>

#include "base/address.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/timefmt.h"

namespace vardek {

// A password in the -i or -x address is masked, and so are the u and p of the
// -i address: the Start line goes to standard output and into the log.
std::string formatOptions(const Options& o) {
  return fmt::format(
      "{{RedisTTL:{} CurrentPath:{} Exe:{} LogFile:{} ConfigFile:{} Timeout:{} MaxLogins:{} "
      "Debug:{} Version:{} Concurrent:{} MaxError:{} Xymon:{} Influxdb:{} "
      "Hostname:{} Month:{} Pidfile:{}}}",
      formatDuration(o.RedisTTL), o.CurrentPath, o.Exe, o.LogFile, o.ConfigFile,
      formatDuration(o.Timeout), o.MaxLogins, o.Debug, o.Version, o.Concurrent, o.MaxError,
      maskedAddress(o.Xymon), maskedInfluxAddress(o.Influxdb), o.Hostname, o.Month, o.Pidfile);
}

// The Stop line ends in "\n\r", a line feed and then a carriage return,
// on standard output and in the log (where the logger adds a line feed, the
// text not ending in one): the form the line has always had, which the
// scripts that read a run's output and its log take as it is. It is a
// contract, not a slip: "fixing" the order changes what they parse. On a
// terminal the carriage return is harmless (the line feed went first);
// journald, which cuts the unit's shared stream at line feeds, keeps it as
// an entry of its own, and a line on standard error after it opens with a
// line feed of its own so that its priority still starts a journal line
// (base/logger.h).
std::string stopLine(const Counter::Totals& t, double seconds) {
  return fmt::format("Stop {} - user: {} - login: {} - errors: {} - rem: {} - duplicate: {}\n\r",
                     formatFloat(seconds), t.user, t.log, t.err, t.rem, t.dup);
}

ReportTarget reportTarget(const Options& o, const Dbs& d) {
  return ReportTarget{o.Hostname, d.Database, o.Influxdb, o.Xymon, o.Debug};
}

std::optional<std::string> failureLine(Health& h) {
  switch (h.failedStore()) {
    case Health::Store::Redis:
      return "Redis error: " + escaped(h.failure());
    case Health::Store::Mongo:
      return "Mongodb error: " + escaped(h.failure());
    case Health::Store::None:
      break;
  }
  return std::nullopt;
}

RunTotals runTotals(const Counter::Totals& t, double seconds,
                    const std::optional<std::string>& failure) {
  return RunTotals{.user = t.user,
                   .log = t.log,
                   .err = t.err,
                   .rem = t.rem,
                   .dup = t.dup,
                   .stop = seconds,
                   .failure = failure,
                   .stored = t.stored,
                   .malformed = t.malformed};
}

}  // namespace vardek
