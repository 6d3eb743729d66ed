// Counter: the run totals and the per-index in-flight counts. One mutex
// guards every field; no operation calls out while holding it, so it never
// takes part in a lock cycle. One process-wide instance, count. The getters
// keep the names of the totals the Stop line and the reports print.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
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
  void AddErr();
  void AddStored();
  void AddMalformed();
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
  // Marks the run as failed: Redis could not be used (a connection that
  // failed, or an error reply where the run cannot go on). The first text
  // given is kept, later ones are dropped.
  void SetFailure(const std::string& why);
  // The first failure's text; empty while the run has not failed.
  std::string GetFailure();

 private:
  std::mutex mu_;
  int64_t user_ = 0;
  int64_t log_ = 0;
  int64_t rem_ = 0;
  int64_t err_ = 0;
  int64_t dup_ = 0;        // nothing counts duplicates: reported as 0, zeroed by init
  int64_t stored_ = 0;     // documents the server acknowledged
  int64_t malformed_ = 0;  // entries reported as not a login and deleted
  Duration time_{0};
  std::string failure_;
  std::vector<int64_t> wg_;  // users in flight per worker index
};

extern Counter count;

}  // namespace vardek
