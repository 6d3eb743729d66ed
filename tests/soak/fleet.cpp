/*
 * Each host gets a thread that plans, spawns, watches and records one copy after another until
 * stopping_ is set. In loop(), plan() picks the settings, runOnce() spawns the copy and publishes
 * its pid in hosts_, and await() polls it to its end before the record joins records_. mu_ guards
 * both vectors but is free while a copy runs, so signal() and the counters can get in from other
 * threads. What signal() notes in the host entry moves into the record when the run ends.
 */
#include "fleet.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "schedule.h"
#include "support/e2e.h"

extern char** environ;

namespace vardek::soak {

namespace fs = std::filesystem;

namespace {

std::string home(const FleetSettings& s, int host) {
  return s.dir + "/host" + std::to_string(host);
}

// Starts exe in cwd with args, TZ set, both outputs into output; its pid,
// or -1.
pid_t spawn(const std::string& cwd, const std::vector<std::string>& args,
            const std::string& output) {
  // The inherited TZ is left out of the copy below, so the child sees a single TZ entry.
  std::vector<std::string> env{std::string("TZ=") + test::kZone};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
  }
  // These arrays point into the strings of args and env, so both vectors must be complete by now:
  // a later growth could move the strings.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: after the chdir a relative output or args[0]
  // resolves inside cwd, and 2 is duplicated once 1 is the file.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Whether the process has ended and waits to be reaped (state Z).
bool ended(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold a ')' or blanks, so the state is
  // sought after the last one. Text without any ')', such as an empty read, counts as ended.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 2, " Z") == 0;
}

}  // namespace

Fleet::Fleet(const FleetSettings& settings) : settings_(settings) {
  MutexLock lock(mu_);
  for (int h = 0; h < settings_.hosts; ++h) {
    const std::string dir = home(settings_, h);
    fs::create_directories(dir + "/log");
    fs::create_directories(dir + "/run");
    fs::copy_file(settings_.binary, dir + "/vardek", fs::copy_options::overwrite_existing);
    // A generator per host keeps a host's draws independent of how the threads interleave.
    hosts_.push_back(Host{stream(settings_.seed, 100 + static_cast<uint64_t>(h))});
  }
}

Fleet::~Fleet() {
  stop();
}

void Fleet::start(bool drain) {
  // Cleared so that the fleet can start again after a stop(), for instance to drain.
  stopping_ = false;
  drain_ = drain;
  for (int h = 0; h < settings_.hosts; ++h) threads_.emplace_back([this, h] { loop(h); });
}

void Fleet::stop() {
  // loop() looks at this only between runs, so the joins wait for the current copies to end. A
  // second call finds threads_ empty and does nothing.
  stopping_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

pid_t Fleet::signal(int host, int sig) {
  MutexLock lock(mu_);
  Host& h = hosts_[static_cast<size_t>(host)];
  // A copy that has ended and waits to be reaped takes a signal and does
  // nothing with it: that is no copy to hit.
  if (h.pid <= 0 || ended(h.pid)) return 0;
  // Set under the lock that runOnce() takes to read the flags, so the note lands in this copy's
  // record.
  if (sig == SIGKILL) h.killed = true;
  if (sig == SIGTERM) h.termed = true;
  ::kill(h.pid, sig);
  return h.pid;
}

// The comparison keeps a late signal from hitting the host's next copy; killed and termed stay as
// they are.
void Fleet::signalIf(int host, pid_t pid, int sig) {
  MutexLock lock(mu_);
  if (hosts_[static_cast<size_t>(host)].pid == pid) ::kill(pid, sig);
}

int64_t Fleet::workersRunning() const {
  MutexLock lock(mu_);
  int64_t n = 0;
  // workers keeps its last value between runs, so pid decides whether it counts.
  for (const Host& h : hosts_) n += h.pid > 0 ? h.workers : 0;
  return n;
}

int64_t Fleet::runsEnded() const {
  MutexLock lock(mu_);
  return static_cast<int64_t>(records_.size());
}

std::vector<RunRecord> Fleet::records() const {
  MutexLock lock(mu_);
  return records_;
}

std::string Fleet::logFile(int host) const {
  return home(settings_, host) + "/log/vardek.log";
}

RunPlan Fleet::plan(int host) {
  MutexLock lock(mu_);
  std::mt19937_64& rng = hosts_[static_cast<size_t>(host)].rng;
  static constexpr int kWorkers[] = {1, 2, 4};
  static constexpr int kBatch[] = {1, 10, 100};
  static constexpr int kTimeout[] = {2, 3, 5, 8};
  // Braces evaluate left to right, which fixes the order of the three draws. They are made even
  // when replaced below, and drain_ overrides fixed settings too.
  RunPlan p{kWorkers[rng() % 3], kBatch[rng() % 3], kTimeout[rng() % 4]};
  const auto& fixed = settings_.fixed;
  if (fixed.workers > 0) p = RunPlan{fixed.workers, fixed.batch, fixed.timeoutSeconds};
  if (drain_) p = RunPlan{4, 100, 30};
  return p;
}

std::vector<std::string> Fleet::arguments(int host, const RunPlan& p) const {
  std::vector<std::string> args{home(settings_, host) + "/vardek",
                                "-r",
                                settings_.redis,
                                "-m",
                                settings_.mongo,
                                "-d",
                                "lastlogin",
                                "-H",
                                "host" + std::to_string(host),
                                "-D",
                                "-c",
                                std::to_string(p.workers),
                                "-b",
                                std::to_string(p.batch),
                                "-T",
                                std::to_string(p.timeoutSeconds) + "s"};
  if (settings_.once) args.emplace_back("-once");
  if (settings_.hosts > 1) args.insert(args.end(), {"-lease", "10s"});
  return args;
}

void Fleet::loop(int host) {
  while (!stopping_.load()) {
    const RunPlan p = plan(host);
    RunRecord r = runOnce(host, p);
    {
      MutexLock lock(mu_);
      records_.push_back(std::move(r));
    }
    // A timer's next start comes a little after the end of the last run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

RunRecord Fleet::runOnce(int host, const RunPlan& p) {
  RunRecord r;
  r.host = host;
  r.plan = p;
  {
    MutexLock lock(mu_);
    // Numbers count from 0 per host, so a run does not truncate the output of an earlier one.
    r.number = hosts_[static_cast<size_t>(host)].runs++;
  }
  r.output = home(settings_, host) + "/out." + std::to_string(r.number);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(home(settings_, host), arguments(host, p), r.output);
  // A failed spawn still yields a record, with status -1 and signal 0, and the host's pid stays 0.
  if (pid <= 0) return r;
  {
    MutexLock lock(mu_);
    Host& h = hosts_[static_cast<size_t>(host)];
    h.pid = pid;
    h.workers = p.workers;
    // Signals sent to the previous copy must not be charged to this one.
    h.killed = false;
    h.termed = false;
  }
  // Called without mu_, since it blocks for the whole run.
  await(pid, p, &r);
  MutexLock lock(mu_);
  Host& h = hosts_[static_cast<size_t>(host)];
  h.pid = 0;
  r.killed = h.killed;
  r.termed = h.termed;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

namespace {

// The peak resident size of the process so far (VmHWM), in kB; 0 once gone.
int64_t peakRssKb(pid_t pid) {
  const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
  // A process that has ended but is not reaped has no such line; the 0 then leaves the maximum in
  // await() alone.
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoll(status.substr(at + 6));
}

}  // namespace

void Fleet::await(pid_t pid, const RunPlan& p, RunRecord* r) {
  // With a timeout of 5 s the limit falls 125 s after this point.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(p.timeoutSeconds) +
                     std::chrono::minutes(2);
  int status = 0;
  // The peak is read while the copy runs: the child's own maximum from wait4
  // would include the soak's memory, which the child shared until its exec.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    r->maxRssKb = std::max(r->maxRssKb, peakRssKb(pid));
    // hung lets the kill go out once; the loop then goes on until waitpid reaps the copy.
    if (std::chrono::steady_clock::now() > limit && !r->hung) {
      r->hung = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) r->status = WEXITSTATUS(status);
  // A copy ended by SIGKILL gets signal 9 and keeps status -1.
  if (WIFSIGNALED(status)) r->signal = WTERMSIG(status);
}

}  // namespace vardek::soak
