// The soak's record of every login entry its writers wrote, and the count of
// what became of them. An entry is "user", then the text "proto:seconds:ip"
// pushed into the user's list; the address carries a number that the writers
// never give twice, except to the copies of one login that a client made
// several times in one second, which are the same text on purpose. So each
// text stands for one login, and its copies are counted: a text stored fewer
// times than written and not found in its list has lost copies; stored more
// often, doubled ones.
//
// With -once a text's copies may be refused as one another's duplicates when
// a pass splits them (a known fault of the -once numbering); such a text,
// stored at least once, counts its missing copies as "merged", not lost, so
// that the fault stays visible apart from a real loss. A text written once
// can never be merged. Thread-safe: the writers add while the audit is far
// off; judge() is called once the writers have stopped.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace vardek::soak {

// The key of one login text of one user, as the writers made it and as a
// stored document gives it back.
std::string loginKey(const std::string& user, const std::string& text);

class Ledger {
 public:
  void add(const std::string& user, const std::string& text, int64_t copies) EXCLUDES(mu_);
  // Every login text written, with its copies.
  std::unordered_map<std::string, int64_t> texts() const EXCLUDES(mu_);
  std::set<std::string> users() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, int64_t> copies_ GUARDED_BY(mu_);
  std::set<std::string> users_ GUARDED_BY(mu_);
};

// What the stores hold at the end: per login key, the documents and the
// list elements that carry it; the documents no written text explains.
struct Found {
  std::unordered_map<std::string, int64_t> stored;
  std::unordered_map<std::string, int64_t> listed;
  int64_t documents = 0;
  int64_t atHead = 0;  // list heads (index 0, never read by design) that are entries
};

struct Verdict {
  int64_t written = 0;  // entries, the copies of a login each counted
  int64_t stored = 0;   // documents of written entries
  int64_t listed = 0;   // written entries still in a list, heads included
  int64_t lost = 0;
  int64_t merged = 0;
  int64_t doubled = 0;
  int64_t foreign = 0;  // documents of no written entry
};

Verdict judge(const std::unordered_map<std::string, int64_t>& written, const Found& found,
              bool once);

}  // namespace vardek::soak
