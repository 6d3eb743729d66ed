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
// When standard error is the journal (JOURNAL_STREAM names its device and
// inode, as systemd sets it for a unit), every line on standard error starts
// with the priority prefix journald reads ("<3>" for an error); lines meant
// for the journal alone (report failures, lost leases) go there too. Without
// the journal, standard error is written exactly as given. A unit's standard
// output and standard error share one journal stream, which journald splits
// at line feeds, and the Stop line ends in "\n\r": a line on standard error
// that follows standard output's unfinished "\r" starts with a line feed of
// its own, so that its prefix still opens a journal line (the "\r" becomes
// a line alone, as it does at the end of the stream without it).
//
// Both are safe to call from any thread at any time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vardek {

// The priorities of standard error's lines in the journal (sd-daemon's).
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Reads journalStream (the JOURNAL_STREAM value, "<device>:<inode>"; null:
// unset) and turns the prefixes on when it names standard error; off
// otherwise. Called once at start, before the first line.
void detectJournal(const char* journalStream);
// For the fatal-signal handler, which formats its own line: whether the
// prefixes are on, and whether standard output left a line open on the
// shared stream (cleared by the call). Lock-free reads, safe in a handler.
bool journalIsStderr();
bool takeJournalOpenLine();

// Points the logger at fd (the log file); -1 returns it to standard error.
void setLogFd(int fd);
int logFd();

// One log line: prefix, text, and a line feed unless text ends with one.
// Written on standard error until the log opens, with priority there.
void logLine(std::string_view text, Priority priority = Priority::Info);

// Writes text to standard output unchanged, in one write.
void writeOut(std::string_view text);
// The same on standard error; each line of text gets priority's prefix under
// the journal. The lines there fail the run, unless said otherwise.
void writeErr(std::string_view text, Priority priority = Priority::Error);
// A line for the journal alone: on standard error with priority's prefix
// under the journal, nowhere otherwise (the log has it already).
void tellJournal(std::string_view text, Priority priority = Priority::Warning);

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
