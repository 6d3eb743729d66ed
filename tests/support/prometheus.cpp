/*
 * Walks the text line by line, matches each line against three patterns and collects the samples
 * in a map. Two sets carry the order rule from line to line: a TYPE line needs its name in helped,
 * a sample needs it in typed. The first broken rule ends the parse with a reason in *why, and *out
 * then holds the samples read before it.
 */
#include "support/prometheus.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <vector>

namespace vardek::test {

bool parseMetrics(const std::string& text, std::map<std::string, double>* out, std::string* why) {
  out->clear();
  if (text.empty() || text.back() != '\n') {
    *why = "does not end with a line feed";
    return false;
  }
  static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \\S.*");
  static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter)");
  static const std::regex sample("([a-zA-Z_:][a-zA-Z0-9_:]*) (\\S+)");
  std::set<std::string> helped;
  std::set<std::string> typed;
  size_t at = 0;
  while (at < text.size()) {
    // The text is known to end with a line feed, so find succeeds here.
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped.insert(m[1]);
      continue;
    }
    if (std::regex_match(line, m, type)) {
      if (!helped.count(m[1])) {
        *why = "TYPE before HELP: " + line;
        return false;
      }
      typed.insert(m[1]);
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      *why = "not a sample: " + line;
      return false;
    }
    const std::string name = m[1];
    if (!typed.count(name)) {
      *why = "no HELP and TYPE before " + name;
      return false;
    }
    if (out->count(name)) {
      *why = "twice: " + name;
      return false;
    }
    const std::string value = m[2];
    char* stop = nullptr;
    const double v = std::strtod(value.c_str(), &stop);
    // strtod also reads "nan" and "inf" and turns 1e400 into infinity, so finiteness is tested
    // besides leftover text.
    if (*stop != '\0' || !std::isfinite(v)) {
      *why = "not a number: " + line;
      return false;
    }
    (*out)[name] = v;
  }
  return true;
}

}  // namespace vardek::test
