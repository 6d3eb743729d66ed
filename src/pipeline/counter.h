// Counter: the run totals and the per-index in-flight counts. One mutex
// guards every field; no operation calls out while holding it, so it never
// takes part in a lock cycle. One per run, in the run's context. The getters
// keep the names of the totals the Stop line and the reports print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"

namespace vardek {

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Zeroes every total and makes n in-flight slots; only before workers run.
  void init(int64_t n) EXCLUDES(mu_);

  void AddUser() EXCLUDES(mu_);
  void AddLog(int64_t n) EXCLUDES(mu_);
  void AddRem(int64_t n) EXCLUDES(mu_);
  // One more failed store; the first one's error text is kept for the line
  // of the error limit.
  void AddErr(const std::string& why = {}) EXCLUDES(mu_);
  // The first failed store's error text; empty while none failed.
  std::string GetFirstErr() EXCLUDES(mu_);
  void AddStored() EXCLUDES(mu_);
  void AddMalformed() EXCLUDES(mu_);
  // An insert refused as a duplicate key: the document is already stored.
  void AddDup() EXCLUDES(mu_);
  void AddWG(int64_t i) EXCLUDES(mu_);
  void DelWG(int64_t i) EXCLUDES(mu_);
  int64_t GetUser() EXCLUDES(mu_);
  int64_t GetLog() EXCLUDES(mu_);
  int64_t GetRem() EXCLUDES(mu_);
  int64_t GetErr() EXCLUDES(mu_);
  int64_t GetDup() EXCLUDES(mu_);
  int64_t GetStored() EXCLUDES(mu_);
  int64_t GetMalformed() EXCLUDES(mu_);
  int64_t GetWG(int64_t i) EXCLUDES(mu_);
  void SetTime(Duration d) EXCLUDES(mu_);
  // Stored time in seconds: whole seconds plus the rest times 1e-9.
  double GetTime() EXCLUDES(mu_);

 private:
  Mutex mu_;
  int64_t user_ GUARDED_BY(mu_) = 0;
  int64_t log_ GUARDED_BY(mu_) = 0;
  int64_t rem_ GUARDED_BY(mu_) = 0;
  int64_t err_ GUARDED_BY(mu_) = 0;
  int64_t dup_ GUARDED_BY(mu_) = 0;        // inserts refused as duplicate keys
  int64_t stored_ GUARDED_BY(mu_) = 0;     // documents stored, duplicate keys included
  int64_t malformed_ GUARDED_BY(mu_) = 0;  // entries reported as malformed or too large and deleted
  Duration time_ GUARDED_BY(mu_){0};
  std::string firstErr_ GUARDED_BY(mu_);
  std::vector<int64_t> wg_ GUARDED_BY(mu_);  // users in flight per worker index
};

}  // namespace vardek
