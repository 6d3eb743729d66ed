#include "control/stop_sources.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "control/progress.h"
#include "pipeline/stop_request.h"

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

void setTerm(std::shared_ptr<StopRequest> stop, std::shared_ptr<ProgressHook> progress) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiter runs for the whole process: the first SIGINT, SIGTERM or
  // SIGHUP requests the stop, later ones change nothing; SIGUSR1 asks for a
  // progress line and SIGUSR2 does nothing, so neither ends the run.
  std::thread([set, stop = std::move(stop), progress = std::move(progress)] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        progress->now();
        continue;
      }
      const char* name = stopSignalName(sig);
      if (name == nullptr || stopped) continue;
      stopped = true;
      stop->request(fmt::format("signal {}", name));
    }
  }).detach();
}

void armTimeout(std::shared_ptr<StopRequest> stop, Duration d) {
  std::thread([stop = std::move(stop), d] {
    std::this_thread::sleep_for(d);
    stop->request(fmt::format("run timeout {} reached", formatDuration(d)));
  }).detach();
}

void armStopGrace(std::shared_ptr<StopRequest> stop, Duration grace,
                  std::function<void()> onExpiry) {
  // The hook is kept by stop itself, so it holds stop weakly; the grace
  // thread holds it for as long as it waits.
  stop->onRequest([weak = std::weak_ptr<StopRequest>(stop), grace, onExpiry = std::move(onExpiry)] {
    std::thread([stop = weak.lock(), grace, onExpiry] {
      std::this_thread::sleep_for(grace);
      if (!stop->ended()) onExpiry();
    }).detach();
  });
}

}  // namespace vardek
