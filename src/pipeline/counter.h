// Counter: the run totals and the per-index in-flight counts. One mutex
// guards every field; no operation calls out while holding it, so it never
// takes part in a lock cycle. One process-wide instance, count. The getters
// keep the names of the totals the Stop line and the reports print.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/duration.h"

namespace vardek {

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Zeroes every total and makes n in-flight slots; only before workers run.
  void init(int64_t n);

  void AddUser();
  void AddLog(int64_t n);
  void AddRem(int64_t n);
  // One more failed store; the first one's error text is kept for the line
  // of the error limit.
  void AddErr(const std::string& why = {});
  // The first failed store's error text; empty while none failed.
  std::string GetFirstErr();
  void AddStored();
  void AddMalformed();
  // An insert refused as a duplicate key: the document is already stored.
  void AddDup();
  void AddWG(int64_t i);
  void DelWG(int64_t i);
  int64_t GetUser();
  int64_t GetLog();
  int64_t GetRem();
  int64_t GetErr();
  int64_t GetDup();
  int64_t GetStored();
  int64_t GetMalformed();
  int64_t GetWG(int64_t i);
  void SetTime(Duration d);
  // Stored time in seconds: whole seconds plus the rest times 1e-9.
  double GetTime();

 private:
  std::mutex mu_;
  int64_t user_ = 0;
  int64_t log_ = 0;
  int64_t rem_ = 0;
  int64_t err_ = 0;
  int64_t dup_ = 0;        // inserts refused as duplicate keys
  int64_t stored_ = 0;     // documents stored, duplicate keys included
  int64_t malformed_ = 0;  // entries reported as malformed or too large and deleted
  Duration time_{0};
  std::string firstErr_;
  std::vector<int64_t> wg_;  // users in flight per worker index
};

extern Counter count;

}  // namespace vardek
