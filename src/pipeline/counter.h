// Counter: the run's totals. The workers add to them; a reader takes them all
// at once with snapshot(), under the one lock every increment takes, so a
// line made from a snapshot shows the totals of one moment (never a login of
// a user not yet counted). No operation calls out while holding the lock, so
// it never takes part in a lock cycle. One per run, in the run's context.
//
// The users in flight per worker index are the wait group's
// (pipeline/waitgroup.h), the run's elapsed time the run driver's.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace vardek {

class Counter {
 public:
  // The totals at one moment; a plain value. The names are those the Stop
  // line and the reports print.
  struct Totals {
    int64_t user = 0;
    int64_t log = 0;
    int64_t rem = 0;
    int64_t err = 0;
    int64_t dup = 0;        // inserts refused as duplicate keys
    int64_t stored = 0;     // documents stored, duplicate keys included
    int64_t malformed = 0;  // entries reported as malformed or too large and deleted
    // The first failed store's error, for the line of the error limit; no
    // error while none failed.
    Error firstErr;
  };

  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void AddUser() EXCLUDES(mu_);
  void AddLog(int64_t n) EXCLUDES(mu_);
  void AddRem(int64_t n) EXCLUDES(mu_);
  // One more failed store; the first one's error is kept.
  void AddErr(const Error& why) EXCLUDES(mu_);
  void AddStored() EXCLUDES(mu_);
  void AddMalformed() EXCLUDES(mu_);
  // An insert refused as a duplicate key: the document is already stored.
  void AddDup() EXCLUDES(mu_);

  // Every total, read under one lock.
  Totals snapshot() EXCLUDES(mu_);

 private:
  Mutex mu_;
  Totals t_ GUARDED_BY(mu_);
};

}  // namespace vardek
