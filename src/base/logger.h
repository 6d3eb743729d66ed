// The process's two line sinks: the logger and standard output.
//
// The logger writes each line as the local date and time prefix
// ("2006/01/02 15:04:05 "), the text, and a line feed when the text does not
// already end with one, in a single write(2). It writes to standard error until
// the run driver points it at the log file. Standard output is written the
// same way, one write per call, with the text exactly as given: nothing is
// buffered, so a direct end of the process loses no line and lines of
// concurrent writers never mix inside a line.
//
// Both are safe to call from any thread at any time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vardek {

// Points the logger at fd (the log file); -1 returns it to standard error.
void setLogFd(int fd);
int logFd();

// One log line: prefix, text, and a line feed unless text ends with one.
void logLine(std::string_view text);

// Writes text to standard output unchanged, in one write.
void writeOut(std::string_view text);
// The same on standard error (the option parser's error lines only).
void writeErr(std::string_view text);

// The print-with-spaces line form: operands joined by single blanks, then a
// line feed. spaced("Log file error: ", err) gives "Log file error:  <err>\n".
template <typename... Args>
std::string spaced(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += fmt::format("{}", args), first = false), ...);
  line += '\n';
  return line;
}

}  // namespace vardek
