// StopRequest: the run's stop request and the run flag of each worker index.
//
// A stop makes every producer finish after the user it is handling and every
// consumer cut the user it is storing between entries, so the run drains what
// was handed out and ends through the run driver's normal path. Its sources
// are the signal waiter and the run timer (control/stop_sources.h), the remover's
// error limit and the run's health (pipeline/health.h).
//
// The flags exist from the context's creation, before any worker starts: a
// request during start-up (a signal before the workers run) clears them, and
// the producers then take no user and the run ends cleanly.
//
// Safe for use from any thread; request may come at the same time as any
// other call and any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/mutex.h"

namespace vardek {

class StopRequest {
 public:
  // n worker indexes (n <= 0: none), each running.
  explicit StopRequest(int64_t n);
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  int64_t size() const { return n_; }

  // Producer i's run flag: true until the first request; i < size().
  const std::atomic<bool>& running(int64_t i) const { return running_[i]; }

  // The first request of a run writes "Stop requested: <why>" to the log, so
  // the log says what ended the run, then for each index i in increasing
  // order the log line "EXIT  <i>", the same line on standard output, and
  // clears flag i; then it calls the hook of onRequest. Later requests write
  // nothing, and so does every request once end was called. Touches nothing
  // else, waits for nothing and never ends the process.
  void request(std::string_view why) EXCLUDES(mu_, linesMu_);

  // Calls hook once, on the thread of the first request, after its lines;
  // at once when a request came already. Nothing after end.
  void onRequest(std::function<void()> hook) EXCLUDES(mu_, linesMu_);

  // The run has written its Stop line: from now on a request (a late signal,
  // the run timer, a store failing during the reports) writes nothing and
  // calls no hook. A request writing its lines at this moment finishes them
  // first.
  void end() EXCLUDES(linesMu_);
  bool ended() EXCLUDES(linesMu_);

 private:
  const int64_t n_;
  std::unique_ptr<std::atomic<bool>[]> running_;

  Mutex mu_;
  bool requested_ GUARDED_BY(mu_) = false;

  // Held while the first request writes its lines, and by end, so that no
  // line of a request comes after the run's Stop line. When both are held,
  // linesMu_ is taken first.
  Mutex linesMu_;
  bool ended_ GUARDED_BY(linesMu_) = false;
  std::function<void()> onFirst_ GUARDED_BY(linesMu_);
};

}  // namespace vardek
