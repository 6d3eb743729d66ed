// A strict reader of the Prometheus text format as node_exporter's textfile
// collector takes it, for the metrics file's tests: every sample is
// "name value" (no labels, no time stamp), every name is a valid metric name
// and comes after its own "# HELP name text" and "# TYPE name gauge|counter"
// lines, no name appears twice, and the text ends with a line feed.
#pragma once

#include <map>
#include <string>

namespace vardek::test {

// The samples by name; false with the reason in *why when text breaks a rule.
bool parseMetrics(const std::string& text, std::map<std::string, double>* out, std::string* why);

}  // namespace vardek::test
