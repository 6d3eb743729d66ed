// Runs of the program whose path to Redis goes silent: the connect never
// completes, nothing answers from the first command on, or the path stops
// forwarding in the middle of the run with users in flight; each one
// optionally stopped by SIGTERM or by the run timeout.
//
// Nothing is closed or reset on a silent path, so only the connect limit and
// the I/O deadline of the Redis pool end the run, or, when a stop came
// first, its grace period, which shuts the sockets down. A run must end on
// its own within that limit plus the drain, as a failed run (status 254, one
// "Redis error: " line on stderr and in the log), remove its PID file and
// lose no well-formed entry; a later run that reaches Redis directly, with
// the users that were left out put back into llindex, completes the work.
//
// The runs use the test build of the program (kTestLimitsBinary), whose
// limits are seconds: what is checked here is what the limits do to a run,
// not their length; the pool's own test and the whole runs' bounds test
// wait out the real ones. Each run
// prints how long it took to end ("[ measured ] ...") on the test's standard
// output.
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

// A stop that comes while the run waits for the limit: at the dial it
// changes nothing (the connect limit passes before its grace period does);
// mid-run it is not honoured while the workers wait, and its grace period
// ends the waits before the deadline. SIGTERM a while after the path went
// silent (the dial is silent from the start); the run timeout counts from
// the run's start, and comes after a MidRun silence (which the test checks).
enum class StopBy {
  None,
  Sigterm,  // at AtDial 1 s after the start, else 2 s after the silence
  Timeout,  // -T 1s at AtDial, else -T 3s
};

class SilentRedis : public FaultTest {
 protected:
  static constexpr int kWorkers = 4;
  static constexpr int kUsers = 200;
  static constexpr int kEntries = 20;

  // Seeds a workload, runs the program through a path silenced as asked,
  // stopped as asked, and checks the run, the audit and a later run.
  void runSilent(Silence silence, StopBy stopBy);
};

}  // namespace vardek::test::faults
