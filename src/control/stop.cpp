#include "control/stop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "control/progress.h"
#include "pipeline/slots.h"

namespace vardek {

void setTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiter takes every signal of the set for the rest of the process:
  // the first SIGINT or SIGTERM requests the stop, later ones change nothing,
  // and each SIGUSR1 asks for a progress line.
  std::thread([set] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        progressNow();
        continue;
      }
      if (stopped) continue;
      stopped = true;
      requestStop(fmt::format("signal {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
    }
  }).detach();
}

void armTimeout(Duration d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    requestStop(fmt::format("run timeout {} reached", formatDuration(d)));
  }).detach();
}

}  // namespace vardek
