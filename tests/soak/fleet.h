// The copies of vardek that a soak runs: one thread per host of a fleet,
// each starting a copy again and again as a timer would, in a program home
// of its own (its own log and PID file), with the run's settings drawn from
// the seed: the workers (-c), the batch (-b), the run timeout (-T), and for
// every copy -once when the soak runs with it and -lease when several hosts
// run at once. Each copy's standard output goes to a file of its own run,
// read by the audit afterwards; its exit status and peak RSS (VmHWM, read
// every 20 ms while it runs) are kept in its record.
//
// A copy that outlives its timeout by two minutes is killed and its run
// marked hung. The injector reaches a host's current copy by signal(); what
// it did to a copy is kept in the copy's record. Every member function is
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::soak {

struct FleetSettings {
  std::string binary;  // the vardek build each home gets a copy of
  std::string dir;     // the homes go into dir/host<i>
  int hosts = 1;
  std::string redis;  // -r
  std::string mongo;  // -m
  bool once = false;
  uint64_t seed = 1;
  // Every run's -c, -b and -T while the writers write, in place of drawn
  // ones, when workers is above 0.
  struct {
    int workers = 0, batch = 1, timeoutSeconds = 1;
  } fixed;
};

struct RunPlan {
  int workers = 1;
  int batch = 1;
  int timeoutSeconds = 5;
};

struct RunRecord {
  int host = 0;
  int number = 0;
  RunPlan plan;
  std::string output;  // the file of its standard output and error
  int status = -1;     // exit status, -1 when a signal ended it
  int signal = 0;
  bool killed = false;  // the injector sent it SIGKILL
  bool termed = false;  // the injector sent it SIGTERM
  bool hung = false;
  int64_t maxRssKb = 0;
  double seconds = 0;
};

class Fleet {
 public:
  explicit Fleet(const FleetSettings& settings);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the hosts; with drain, every run takes four workers and a long
  // timeout, to empty llindex once the writers have stopped.
  void start(bool drain);
  // No host starts another copy; returns once every copy has ended.
  void stop();

  // Sends sig to the copy host runs now; its pid, or 0 when none runs.
  pid_t signal(int host, int sig) EXCLUDES(mu_);
  // Sends sig to pid when it is still host's copy.
  void signalIf(int host, pid_t pid, int sig) EXCLUDES(mu_);
  // The workers (-c) of every copy running now.
  int64_t workersRunning() const EXCLUDES(mu_);
  int64_t runsEnded() const EXCLUDES(mu_);
  std::vector<RunRecord> records() const EXCLUDES(mu_);
  // The log file of host's home, every run of it.
  std::string logFile(int host) const;
  const std::string& dir() const { return settings_.dir; }

 private:
  struct Host {
    std::mt19937_64 rng;
    pid_t pid = 0;
    int workers = 0;
    bool killed = false;
    bool termed = false;
    int runs = 0;
  };

  void loop(int host);
  RunPlan plan(int host) EXCLUDES(mu_);
  std::vector<std::string> arguments(int host, const RunPlan& p) const;
  RunRecord runOnce(int host, const RunPlan& p) EXCLUDES(mu_);
  void await(pid_t pid, const RunPlan& p, RunRecord* r);

  FleetSettings settings_;
  std::atomic<bool> stopping_{false};
  bool drain_ = false;  // set before the threads start
  mutable Mutex mu_;
  std::vector<Host> hosts_ GUARDED_BY(mu_);
  std::vector<RunRecord> records_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
};

}  // namespace vardek::soak
