/*
 * Running totals changed in place under one mutex and handed out by value, so a caller's copy
 * stays still while workers go on counting.
 */
#include "pipeline/counter.h"

namespace vardek {

void Counter::AddUser() {
  MutexLock lock(mu_);
  ++t_.user;
}

void Counter::AddLog(int64_t n) {
  MutexLock lock(mu_);
  t_.log += n;
}

void Counter::AddRem(int64_t n) {
  MutexLock lock(mu_);
  t_.rem += n;
}

void Counter::AddErr(const Error& why) {
  MutexLock lock(mu_);
  // Tested before the increment: a count of zero marks the first failure.
  if (t_.err == 0) t_.firstErr = why;
  ++t_.err;
}

void Counter::AddStored() {
  MutexLock lock(mu_);
  ++t_.stored;
}

void Counter::AddMalformed() {
  MutexLock lock(mu_);
  ++t_.malformed;
}

void Counter::AddDup() {
  MutexLock lock(mu_);
  ++t_.dup;
}

Counter::Totals Counter::snapshot() {
  MutexLock lock(mu_);
  return t_;
}

}  // namespace vardek
