#include "control/stop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/logger.h"
#include "control/options.h"
#include "pipeline/slots.h"

namespace vardek {

void exit(std::string_view why) {
  bool first = false;
  const std::shared_ptr<Slots> s = noteStopRequest(&first);
  if (first) logLine(fmt::format("Stop requested: {}\n", why));
  for (int64_t i = 0; i < opts.Concurrent; ++i) {
    const std::string line = spaced("EXIT ", i);
    logLine(line);
    writeOut(line);
    if (s && i < s->size()) s->loop[i].store(false);
  }
}

void setTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiter takes one signal and ends; the mask it inherited keeps every
  // later SIGINT or SIGTERM pending in the process, where nobody takes it.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    exit(fmt::format("signal {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  }).detach();
}

void armTimeout(Duration d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    exit(fmt::format("run timeout {} reached", formatDuration(d)));
  }).detach();
}

}  // namespace vardek
