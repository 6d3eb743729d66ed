// Progress lines during a long run: one in the log every interval, and one at
// once when asked (SIGUSR1, through the signal waiter). A run that ends within
// its first interval and is never asked writes none.
//
// A Progress owns a thread of its own that makes and writes the lines, so the
// signal waiter only wakes it and never waits on a store. Destroying it (or
// stop) ends and joins that thread; no line is written after stop returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vardek {

class Progress {
 public:
  // line makes the text of one line (with its line feed); it is called on
  // the progress thread only. While this object runs, progressNow reaches it.
  Progress(std::function<std::string()> line, std::chrono::milliseconds every);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Asks for a line at once; returns without waiting for it.
  void now();
  // Ends the thread and waits for it; later calls do nothing.
  void stop();

 private:
  void loop();

  const std::function<std::string()> line_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;     // guarded by mu_: a line was asked for
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// Asks the running Progress, if there is one, for a line at once. Safe from
// any thread at any time.
void progressNow();

}  // namespace vardek
