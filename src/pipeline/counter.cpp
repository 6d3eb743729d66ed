#include "pipeline/counter.h"

namespace vardek {

Counter count;

void Counter::init(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  ++user_;
}

void Counter::AddLog(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  log_ += n;
}

void Counter::AddRem(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  rem_ += n;
}

void Counter::AddErr(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_ == 0) firstErr_ = why;
  ++err_;
}

void Counter::AddStored() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stored_;
}

void Counter::AddMalformed() {
  std::lock_guard<std::mutex> lock(mu_);
  ++malformed_;
}

void Counter::AddDup() {
  std::lock_guard<std::mutex> lock(mu_);
  ++dup_;
}

std::string Counter::GetFirstErr() {
  std::lock_guard<std::mutex> lock(mu_);
  return firstErr_;
}

void Counter::AddWG(int64_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  ++wg_[static_cast<size_t>(i)];
}

void Counter::DelWG(int64_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  --wg_[static_cast<size_t>(i)];
}

int64_t Counter::GetUser() {
  std::lock_guard<std::mutex> lock(mu_);
  return user_;
}

int64_t Counter::GetLog() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

int64_t Counter::GetRem() {
  std::lock_guard<std::mutex> lock(mu_);
  return rem_;
}

int64_t Counter::GetErr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

int64_t Counter::GetDup() {
  std::lock_guard<std::mutex> lock(mu_);
  return dup_;
}

int64_t Counter::GetStored() {
  std::lock_guard<std::mutex> lock(mu_);
  return stored_;
}

int64_t Counter::GetMalformed() {
  std::lock_guard<std::mutex> lock(mu_);
  return malformed_;
}

int64_t Counter::GetWG(int64_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return wg_[static_cast<size_t>(i)];
}

void Counter::SetTime(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  time_ = d;
}

double Counter::GetTime() {
  std::lock_guard<std::mutex> lock(mu_);
  constexpr int64_t kSecond = 1000000000;
  const int64_t d = time_.count();
  const int64_t whole = d / kSecond;  // truncates toward zero
  const int64_t rest = d - whole * kSecond;
  return static_cast<double>(whole) + static_cast<double>(rest) * 1e-9;
}

}  // namespace vardek
