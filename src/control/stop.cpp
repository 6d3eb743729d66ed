#include "control/stop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "pipeline/slots.h"

namespace vardek {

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
    requestStop(fmt::format("signal {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  }).detach();
}

void armTimeout(Duration d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    requestStop(fmt::format("run timeout {} reached", formatDuration(d)));
  }).detach();
}

}  // namespace vardek
