#include "control/stop.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/logger.h"
#include "control/options.h"
#include "pipeline/slots.h"

namespace vardek {

void exit() {
  const std::shared_ptr<Slots> s = noteStopRequest();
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
    exit();
  }).detach();
}

void armTimeout(Duration d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    exit();
  }).detach();
}

}  // namespace vardek
