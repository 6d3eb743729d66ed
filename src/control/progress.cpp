#include "control/progress.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/logger.h"
#include "base/mutex.h"
#include "base/number.h"

namespace vardek {

// Shared by the object and its thread.
struct Progress::State {
  State(std::function<std::string()> l, std::chrono::milliseconds e)
      : line(std::move(l)), every(e) {}

  const std::function<std::string()> line;
  const std::chrono::milliseconds every;
  Mutex mu;
  CondVar cv;                         // notified when asked or stopping is set
  bool asked GUARDED_BY(mu) = false;  // a line was asked for
  bool stopping GUARDED_BY(mu) = false;
};

namespace {

void loop(const std::shared_ptr<Progress::State>& s) {
  auto next = std::chrono::steady_clock::now() + s->every;
  for (;;) {
    {
      MutexLock lock(s->mu);
      while (!s->stopping && !s->asked) {
        if (!s->cv.waitUntil(lock, next)) break;
      }
      if (s->stopping) return;
      if (s->asked) {
        s->asked = false;
      } else if (std::chrono::steady_clock::now() < next) {
        continue;
      } else {
        next += s->every;
      }
    }
    // Made without the lock, so that stop and now never wait on a store;
    // written under it, so that stop has the last word.
    const std::string text = s->line();
    MutexLock lock(s->mu);
    if (s->stopping) return;
    logLine(text);
  }
}

}  // namespace

Progress::Progress(std::shared_ptr<ProgressHook> hook, std::function<std::string()> line,
                   std::chrono::milliseconds every)
    : hook_(std::move(hook)), state_(std::make_shared<State>(std::move(line), every)) {
  std::thread([s = state_] { loop(s); }).detach();
  MutexLock lock(hook_->mu_);
  hook_->active_ = this;
}

Progress::~Progress() {
  stop();
}

void Progress::now() {
  MutexLock lock(state_->mu);
  state_->asked = true;
  state_->cv.notifyOne();
}

void Progress::stop() {
  {
    MutexLock lock(hook_->mu_);
    if (hook_->active_ == this) hook_->active_ = nullptr;
  }
  MutexLock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notifyOne();
}

void ProgressHook::now() {
  MutexLock lock(mu_);
  if (active_ != nullptr) active_->now();
}

std::optional<int64_t> llindexSize(RedisPool* pool) {
  std::unique_ptr<RedisConn> conn = pool->borrow();
  int64_t users = 0;
  const Error err = replyCount(conn->command({"scard", "llindex"}), "scard", &users);
  conn->release();
  if (!err.ok()) return std::nullopt;
  return users;
}

std::string progressLine(Counter& count, std::chrono::steady_clock::time_point started,
                         RedisPool* pool) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The totals of one moment, taken before the round trip: the workers go
  // on meanwhile.
  const Counter::Totals t = count.snapshot();
  const std::optional<int64_t> waiting = llindexSize(pool);
  return fmt::format(
      "Progress {} - user: {} - login: {} - stored: {} - errors: {} - rate: {:.2f} users/s - "
      "llindex: {}\n",
      formatFloat(seconds), t.user, t.log, t.stored, t.err,
      seconds > 0 ? static_cast<double>(t.user) / seconds : 0.0,
      waiting ? std::to_string(*waiting) : "unknown");
}

}  // namespace vardek
