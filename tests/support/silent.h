// Runs of the built binary whose path to Redis goes silent: the connect
// never completes, nothing answers from the first command on, or the path
// stops forwarding in the middle of the run with users in flight; each one
// optionally stopped by SIGTERM or by the run timeout.
//
// Nothing is closed or reset on a silent path, so only the connect limit
// (10 s) and the I/O deadline (60 s) of the Redis pool end the run, or, when
// a stop came first, its grace period (15 s), which shuts the sockets down.
// A run must end on its own within that limit plus the drain, as a failed run
// (status 254, one "Redis error: " line on stderr and in the log), remove its
// PID file and lose no well-formed entry; a later run that reaches Redis
// directly, with the users that were left out put back into llindex,
// completes the work.
//
// Every scenario waits for a limit, so each test program holds one or a few
// short ones and CTest runs the programs in parallel. Each run prints how
// long it took to end ("[ measured ] ...") on the test's standard output.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "support/faults.h"
#include "support/silent_proxy.h"

namespace vardek::test::faults {

enum class Silence {
  AtDial,     // the connect to Redis never completes
  FromStart,  // Redis accepts and never answers
  MidRun,     // Redis answers until some users are popped, then nothing
};

enum class StopBy {
  None,
  Sigterm,  // two seconds after the path went silent
  Timeout,  // -T 3s
};

class SilentRedis : public FaultTest {
 protected:
  static constexpr int kWorkers = 4;
  static constexpr int kUsers = 200;
  static constexpr int kEntries = 20;
  // A run ends within the deadline plus the drain, counted from the moment
  // the path went silent (the work before it depends on the machine's
  // load); generous for a loaded machine.
  static constexpr double kEndBound = 120;

  // Seeds a workload, runs the binary through a path silenced as asked,
  // stopped as asked, and checks the run, the audit and a later run.
  void runSilent(Silence silence, StopBy stopBy);
};

}  // namespace vardek::test::faults
