#include "pipeline/counter.h"

namespace vardek {

void Counter::init(int64_t n) {
  MutexLock lock(mu_);
  user_ = 0;
  log_ = 0;
  rem_ = 0;
  err_ = 0;
  dup_ = 0;
  stored_ = 0;
  malformed_ = 0;
  time_ = Duration{0};
  firstErr_.clear();
  wg_.assign(static_cast<size_t>(n < 0 ? 0 : n), 0);
}

void Counter::AddUser() {
  MutexLock lock(mu_);
  ++user_;
}

void Counter::AddLog(int64_t n) {
  MutexLock lock(mu_);
  log_ += n;
}

void Counter::AddRem(int64_t n) {
  MutexLock lock(mu_);
  rem_ += n;
}

void Counter::AddErr(const std::string& why) {
  MutexLock lock(mu_);
  if (err_ == 0) firstErr_ = why;
  ++err_;
}

void Counter::AddStored() {
  MutexLock lock(mu_);
  ++stored_;
}

void Counter::AddMalformed() {
  MutexLock lock(mu_);
  ++malformed_;
}

void Counter::AddDup() {
  MutexLock lock(mu_);
  ++dup_;
}

std::string Counter::GetFirstErr() {
  MutexLock lock(mu_);
  return firstErr_;
}

void Counter::AddWG(int64_t i) {
  MutexLock lock(mu_);
  ++wg_[static_cast<size_t>(i)];
}

void Counter::DelWG(int64_t i) {
  MutexLock lock(mu_);
  --wg_[static_cast<size_t>(i)];
}

int64_t Counter::GetUser() {
  MutexLock lock(mu_);
  return user_;
}

int64_t Counter::GetLog() {
  MutexLock lock(mu_);
  return log_;
}

int64_t Counter::GetRem() {
  MutexLock lock(mu_);
  return rem_;
}

int64_t Counter::GetErr() {
  MutexLock lock(mu_);
  return err_;
}

int64_t Counter::GetDup() {
  MutexLock lock(mu_);
  return dup_;
}

int64_t Counter::GetStored() {
  MutexLock lock(mu_);
  return stored_;
}

int64_t Counter::GetMalformed() {
  MutexLock lock(mu_);
  return malformed_;
}

int64_t Counter::GetWG(int64_t i) {
  MutexLock lock(mu_);
  return wg_[static_cast<size_t>(i)];
}

void Counter::SetTime(Duration d) {
  MutexLock lock(mu_);
  time_ = d;
}

double Counter::GetTime() {
  MutexLock lock(mu_);
  constexpr int64_t kSecond = 1000000000;
  const int64_t d = time_.count();
  const int64_t whole = d / kSecond;  // truncates toward zero
  const int64_t rest = d - whole * kSecond;
  return static_cast<double>(whole) + static_cast<double>(rest) * 1e-9;
}

}  // namespace vardek
