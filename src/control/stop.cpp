#include "control/stop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "control/progress.h"
#include "pipeline/slots.h"

namespace vardek {

namespace {

const char* stopSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return nullptr;
  }
}

}  // namespace

void setTerm() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiter runs for the whole process: the first SIGINT, SIGTERM or
  // SIGHUP requests the stop, later ones change nothing; SIGUSR1 asks for a
  // progress line and SIGUSR2 does nothing, so neither ends the run.
  std::thread([set] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        progressNow();
        continue;
      }
      const char* name = stopSignalName(sig);
      if (name == nullptr || stopped) continue;
      stopped = true;
      requestStop(fmt::format("signal {}", name));
    }
  }).detach();
}

void armTimeout(Duration d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    requestStop(fmt::format("run timeout {} reached", formatDuration(d)));
  }).detach();
}

void armStopGrace(Duration grace, std::function<void()> onExpiry) {
  onStopRequest([grace, onExpiry = std::move(onExpiry)] {
    std::thread([grace, onExpiry] {
      std::this_thread::sleep_for(grace);
      if (!stopRequestsEnded()) onExpiry();
    }).detach();
  });
}

}  // namespace vardek
