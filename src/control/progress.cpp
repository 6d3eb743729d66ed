#include "control/progress.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/logger.h"

namespace vardek {

// Shared by the object and its thread.
struct Progress::State {
  State(std::function<std::string()> l, std::chrono::milliseconds e)
      : line(std::move(l)), every(e) {}

  const std::function<std::string()> line;
  const std::chrono::milliseconds every;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;     // guarded by mu: a line was asked for
  bool stopping = false;  // guarded by mu
};

namespace {

// The Progress that progressNow reaches; set and cleared under activeMu.
std::mutex activeMu;
Progress* active = nullptr;

void loop(const std::shared_ptr<Progress::State>& s) {
  auto next = std::chrono::steady_clock::now() + s->every;
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->cv.wait_until(lock, next, [&s] { return s->stopping || s->asked; });
    if (s->stopping) return;
    if (s->asked) {
      s->asked = false;
    } else if (std::chrono::steady_clock::now() < next) {
      continue;
    } else {
      next += s->every;
    }
    // Made without the lock, so that stop and now never wait on a store;
    // written under it, so that stop has the last word.
    lock.unlock();
    const std::string text = s->line();
    lock.lock();
    if (s->stopping) return;
    logLine(text);
  }
}

}  // namespace

Progress::Progress(std::function<std::string()> line, std::chrono::milliseconds every)
    : state_(std::make_shared<State>(std::move(line), every)) {
  std::thread([s = state_] { loop(s); }).detach();
  std::lock_guard<std::mutex> lock(activeMu);
  active = this;
}

Progress::~Progress() {
  stop();
}

void Progress::now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->asked = true;
  state_->cv.notify_one();
}

void Progress::stop() {
  {
    std::lock_guard<std::mutex> lock(activeMu);
    if (active == this) active = nullptr;
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_one();
}

void progressNow() {
  std::lock_guard<std::mutex> lock(activeMu);
  if (active != nullptr) active->now();
}

}  // namespace vardek
