#include "control/progress.h"

#include "base/logger.h"

namespace vardek {
namespace {

// The Progress that progressNow reaches; set and cleared under activeMu.
std::mutex activeMu;
Progress* active = nullptr;

}  // namespace

Progress::Progress(std::function<std::string()> line, std::chrono::milliseconds every)
    : line_(std::move(line)), every_(every) {
  thread_ = std::thread([this] { loop(); });
  std::lock_guard<std::mutex> lock(activeMu);
  active = this;
}

Progress::~Progress() {
  stop();
}

void Progress::now() {
  std::lock_guard<std::mutex> lock(mu_);
  asked_ = true;
  cv_.notify_one();
}

void Progress::stop() {
  {
    std::lock_guard<std::mutex> lock(activeMu);
    if (active == this) active = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Progress::loop() {
  auto next = std::chrono::steady_clock::now() + every_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_until(lock, next, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    if (asked_) {
      asked_ = false;
    } else if (std::chrono::steady_clock::now() < next) {
      continue;
    } else {
      next += every_;
    }
    // The line may ask a store: stop and now must not wait for that.
    lock.unlock();
    logLine(line_());
    lock.lock();
  }
}

void progressNow() {
  std::lock_guard<std::mutex> lock(activeMu);
  if (active != nullptr) active->now();
}

}  // namespace vardek
