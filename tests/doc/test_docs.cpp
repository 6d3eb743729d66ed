// The reference (doc/vardek.1) against the code it describes, so that neither
// drifts from the other unnoticed:
// - every option of the option table has its entry in OPTIONS, with the
//   default the code starts from, and every entry there names an option the
//   parser still knows;
// - every fixed start of a line the code writes has its row in LINES;
// - the version of CMakeLists.txt is the one of debian/changelog, of
//   CHANGELOG.md, of the man page's header and of the built binary's -v.
// Each check is a function of the texts, so the broken copies below show
// what it catches.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "control/defaults.h"
#include "control/options.h"
#include "support/e2e.h"
#include "support/process.h"

namespace vardek {
namespace {

namespace fs = std::filesystem;

std::string sourceFile(const std::string& relative) {
  return test::readFile(std::string(VARDEK_SOURCE_DIR) + "/" + relative);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Roff text as a reader sees it: escapes undone, font changes dropped.
std::string unroff(std::string text) {
  static const std::pair<std::regex, std::string> kEscapes[] = {
      {std::regex(R"(\\f[BIRP])"), ""}, {std::regex(R"(\\-)"), "-"},
      {std::regex(R"(\\\(dq)"), "\""},  {std::regex(R"(\\&)"), ""},
      {std::regex(R"(\\e)"), "\\"},
  };
  for (const auto& [from, to] : kEscapes) text = std::regex_replace(text, from, to);
  return text;
}

// The lines of the section headed ".SH <name>", up to the next .SH.
std::vector<std::string> section(const std::string& man, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : splitLines(man)) {
    if (line.starts_with(".SH ")) {
      in = line == ".SH " + name || line == ".SH \"" + name + "\"";
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// The first argument of a font macro line (.B, .BI, .BR, .I, .IR), quoted or
// not, as a reader sees it; empty for another line.
std::string firstArgument(const std::string& line) {
  static const std::regex kMacro(R"re(^\.(B|BI|BR|I|IR|IB|RB) +("([^"]*)"|(\S+)))re");
  std::smatch m;
  if (!std::regex_search(line, m, kMacro)) return "";
  return unroff(m[3].matched ? m[3].str() : m[4].str());
}

// OPTIONS: name (without its dash) -> the entry's text, from its .TP head
// line to the next head or the end of the section.
std::map<std::string, std::string> optionEntries(const std::string& man) {
  std::map<std::string, std::string> entries;
  const std::vector<std::string> lines = section(man, "OPTIONS");
  std::string current;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string head = i > 0 && lines[i - 1] == ".TP" ? firstArgument(lines[i]) : "";
    if (head.size() > 1 && head[0] == '-') {
      current = head.substr(1);
      entries[current];
      continue;
    }
    if (!current.empty()) entries[current] += lines[i] + "\n";
  }
  return entries;
}

// The first word after "Default:" in an entry, macros and escapes removed and
// trailing punctuation cut; empty when the entry states no default.
std::string statedDefault(const std::string& entry) {
  std::string text;
  for (const std::string& line : splitLines(entry)) {
    static const std::regex kMacro(R"(^\.[A-Za-z]+ ?)");
    text += std::regex_replace(line, kMacro, "") + " ";
  }
  text = unroff(text);
  static const std::regex kDefault(R"|(Default: +"?([^\s",;]+))|");
  std::smatch m;
  if (!std::regex_search(text, m, kDefault)) return "";
  std::string word = m[1].str();
  while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.pop_back();
  return word;
}

// The default of a flag as the reference writes it: a number, a duration,
// "off" for a boolean, the text or "empty". The derived paths show the
// program's folder as DIR and its name as NAME.
std::string codeDefault(const Flag& f) {
  Options o;
  deriveDefaults(&o, "/DIR/NAME", "/");
  const Dbs d;
  auto text = [](std::string s) {
    if (s.empty()) return std::string("empty");
    return s.starts_with("/DIR/") ? s.substr(1) : s;
  };
  return std::visit(
      [&](auto field) -> std::string {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, std::string Dbs::*>) return text(d.*field);
        if constexpr (std::is_same_v<Field, std::string Options::*>) return text(o.*field);
        if constexpr (std::is_same_v<Field, int64_t Options::*>) return std::to_string(o.*field);
        if constexpr (std::is_same_v<Field, Duration Options::*>) {
          return formatDuration(o.*field);
        }
        if constexpr (std::is_same_v<Field, bool Options::*>) return o.*field ? "on" : "off";
      },
      f.field);
}

// The faults of OPTIONS against the table, one message each.
std::vector<std::string> optionFaults(const std::string& man) {
  std::vector<std::string> faults;
  std::map<std::string, std::string> entries = optionEntries(man);
  for (const Flag& f : optionFlags()) {
    const std::string name(f.name);
    auto entry = entries.find(name);
    if (entry == entries.end()) {
      faults.push_back("-" + name + ": no entry");
      continue;
    }
    std::string stated = statedDefault(entry->second);
    const std::string want = codeDefault(f);
    Duration a{0};
    Duration b{0};
    const bool durations = std::holds_alternative<Duration Options::*>(f.field) &&
                           parseDuration(stated, &a).ok() && parseDuration(want, &b).ok();
    if (durations ? a != b : stated != want) {
      faults.push_back("-" + name + ": default " + (stated.empty() ? "not stated" : stated) +
                       ", the code's " + want);
    }
    entries.erase(entry);
  }
  entries.erase("h");  // -h and -help ask for the usage, outside the table
  for (const auto& [name, text] : entries) faults.push_back("-" + name + ": no such option");
  return faults;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// LINES: the fixed start of each row (the first argument of the line after
// each .TP), up to a brace as in the code, trimmed.
std::set<std::string> lineRows(const std::string& man) {
  std::set<std::string> rows;
  const std::vector<std::string> lines = section(man, "LINES");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i - 1] != ".TP") continue;
    const std::string row = firstArgument(lines[i]);
    rows.insert(trimmed(row.substr(0, row.find('{'))));
  }
  return rows;
}

// The fixed starts of the lines in one source file: the text of a string
// literal up to its first placeholder or escape, where the literal is
// - the first argument of a line sink (logLine, writeOut, writeErr,
//   tellJournal, spaced, logFailure, refused), directly or through
//   fmt::format; or
// - anywhere, a phrase of up to three words that starts with a capital and
//   is followed by ": ", " (" or a placeholder, the form of every line that
//   starts with its own words (error texts that become lines, "Stop {} ...").
// Comments are skipped. HTTP headers have that form too and are no lines.
std::set<std::string> linePrefixes(std::string source) {
  source = std::regex_replace(source, std::regex(R"(//[^\n]*)"), "");
  static const std::regex kSink(
      R"re(\b(?:spaced|logFailure|logLine|writeOut|writeErr|tellJournal|refused)\(\s*(?:fmt::format\(\s*)?"((?:[^"\\]|\\.)*)")re");
  static const std::regex kPhrase(R"re("([A-Z][A-Za-z]*(?: [A-Za-z]+){0,2}(?:: | [(]| [{]|:")))re");
  static const std::set<std::string> kNoLines = {"Accept:", "Expect:"};
  std::set<std::string> prefixes;
  auto add = [&](const std::string& literal) {
    std::string s = literal.substr(0, literal.find_first_of("{\\\""));
    s = trimmed(s);
    if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) && !kNoLines.contains(s)) {
      prefixes.insert(s);
    }
  };
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kSink);
       it != std::sregex_iterator(); ++it) {
    add((*it)[1].str());
  }
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kPhrase);
       it != std::sregex_iterator(); ++it) {
    add((*it)[1].str());
  }
  return prefixes;
}

// The fixed starts that have no row, each with the file it is written in.
std::vector<std::string> lineFaults(const std::string& man,
                                    const std::map<std::string, std::string>& sources) {
  const std::set<std::string> rows = lineRows(man);
  std::vector<std::string> faults;
  for (const auto& [file, text] : sources) {
    for (const std::string& prefix : linePrefixes(text)) {
      if (!rows.contains(prefix)) faults.push_back(file + ": \"" + prefix + "\" has no row");
    }
  }
  return faults;
}

std::map<std::string, std::string> codeSources() {
  std::map<std::string, std::string> sources;
  const fs::path root = fs::path(VARDEK_SOURCE_DIR) / "src";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".cpp") {
      sources[fs::relative(e.path(), root).string()] = test::readFile(e.path().string());
    }
  }
  return sources;
}

std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& f : faults) out += f + "\n";
  return out;
}

// Replaces the first from in text by to; the copy must differ.
std::string broken(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Reference, EveryOptionHasItsEntryAndItsDefault) {
  const std::string man = sourceFile("doc/vardek.1");
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(joined(optionFaults(man)), "");
}

TEST(Reference, BrokenOptionEntriesAreFound) {
  const std::string man = sourceFile("doc/vardek.1");
  struct Case {
    std::string what;
    std::string from;
    std::string to;
    std::string fault;
  };
  const Case cases[] = {
      {"an entry removed", ".TP\n.BI \\-E \" max-errors\"\n", ".PP\n", "-E: no entry"},
      {"another default", "Default:\n.BR 100 .", "Default:\n.BR 10 .",
       "-E: default 10, the code's 100"},
      {"a duration's default", "Default:\n.B 11688h\n", "Default:\n.B 24h\n", "-t: default 24h"},
      {"a text's default", "Default:\n.BR lastlogin .", "Default:\n.BR archive .",
       "-d: default archive, the code's lastlogin"},
      {"a derived default", ".I DIR/log/vardek.log", ".I DIR/vardek.log",
       "-l: default DIR/vardek.log"},
      {"a default not stated", "each stored document in the log.\nDefault: off.",
       "each stored document in the log.", "-D: default not stated, the code's off"},
      {"an option that is gone", ".TP\n.B \\-once\n", ".TP\n.B \\-twice\n.TP\n.B \\-once\n",
       "-twice: no such option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string faults = joined(optionFaults(broken(man, c.from, c.to)));
    if (c.fault.empty()) {
      EXPECT_EQ(faults, "");
    } else {
      EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    }
  }
}

TEST(Reference, EveryLineOfTheCodeHasItsRow) {
  const std::string man = sourceFile("doc/vardek.1");
  ASSERT_FALSE(lineRows(man).empty());
  const auto sources = codeSources();
  ASSERT_TRUE(sources.contains("control/driver.cpp"));
  EXPECT_EQ(joined(lineFaults(man, sources)), "");
}

TEST(Reference, LinesWithoutRowsAreFound) {
  const std::string man = sourceFile("doc/vardek.1");
  struct Case {
    std::string what;
    std::string source;
    std::string fault;  // empty: none
  };
  const Case cases[] = {
      {"a new log line", R"(logLine(fmt::format("Queue stalled: {} - {}\n", a, b));)",
       "\"Queue stalled:\" has no row"},
      {"a new error line", R"(writeOut(spaced("Lock error: ", why));)",
       "\"Lock error:\" has no row"},
      {"a refusal", R"(return refused(fmt::format("flag is gone: -{}", name));)",
       "\"flag is gone: -\" has no row"},
      {"an error text that starts a line", R"(return Error(fmt::format("Slot error: {}", s));)",
       "\"Slot error:\" has no row"},
      {"a known line", R"(logLine(fmt::format("Insert retried: {} documents\n", n));)", ""},
      {"a comment", "// logLine(\"Nothing here: \");", ""},
      {"an HTTP header", R"(headers = curl_slist_append(headers, "Accept: text/plain");)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string faults = joined(lineFaults(man, {{"x.cpp", c.source}}));
    if (c.fault.empty()) {
      EXPECT_EQ(faults, "");
    } else {
      EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    }
  }
  // A row taken away is missed by the code's own line.
  const std::string without = broken(man, ".TP\n.BI \"Insert retried: \"", ".PP\n.BI \"x\"");
  EXPECT_NE(joined(lineFaults(without, codeSources())).find("\"Insert retried:\" has no row"),
            std::string::npos);
}

// The project's version: "3.0.0" from "project(vardek VERSION 3.0.0 ...".
std::string matched(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return "(none)";
  return m[1].str();
}

TEST(Version, OnePlaceAndEveryCopyAgrees) {
  const std::string version =
      matched(sourceFile("CMakeLists.txt"), R"(project\(vardek VERSION ([0-9.]+))");
  ASSERT_NE(version, "(none)");
  // The newest entry stands first in each changelog.
  EXPECT_EQ(matched(sourceFile("debian/changelog"), R"(^vardek \(([0-9.]+)\))"), version);
  EXPECT_EQ(matched(sourceFile("CHANGELOG.md"), R"(\n## ([0-9.]+))"), version);
  EXPECT_EQ(
      matched(sourceFile("doc/vardek.1"), R"re(\n\.TH VARDEK 1 "[-0-9]+" "vardek v([0-9.]+)")re"),
      version);
  EXPECT_EQ(std::string(kVersion), "v" + version);
  // The -v entry quotes the line it prints.
  const std::string v = optionEntries(sourceFile("doc/vardek.1"))["v"];
  EXPECT_EQ(matched(v, R"(\.BR (v[0-9.]+) ,)"), "v" + version) << v;
  const test::Result r = test::run(test::command(test::kBinary, {"-v"}));
  EXPECT_EQ(r.out, std::string(test::kBinary) + " v" + version + "\n");
  EXPECT_EQ(r.status, 0);
}

// The man page's header date is the newest changelog entry's, so that a
// release does not ship a page dated before its own text.
TEST(Version, ManPageDatedAsTheRelease) {
  const std::string date =
      matched(sourceFile("doc/vardek.1"), R"re(\n\.TH VARDEK 1 "([-0-9]+)")re");
  EXPECT_EQ(matched(sourceFile("CHANGELOG.md"), R"(\n## [0-9.]+ \(([-0-9]+)\))"), date);
}

}  // namespace
}  // namespace vardek
