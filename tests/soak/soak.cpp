#include "soak.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "audit.h"
#include "fleet.h"
#include "ledger.h"
#include "redis_side.h"
#include "support/delay_proxy.h"
#include "support/e2e.h"
#include "support/faults.h"
#include "support/server_process.h"
#include "support/servers.h"
#include "writers.h"

namespace vardek::soak {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Stored twice by a fault, at most, without -once: the two pages of 1,000
// entries per worker index that a kill or a pause can leave stored and not
// deleted, for every worker running when the fault came.
constexpr int64_t kDoubledPerWorker = 2000;

struct RunFigures;

// The servers, the proxies in front of them, and what the faults did.
class Soak {
 public:
  explicit Soak(const SoakOptions& o);
  int run();

 private:
  void writeAndFault();
  void inject(const FaultEvent& e);
  void injectLogged(const FaultEvent& e);
  void hitCopy(const FaultEvent& e);
  void crashRedis(const FaultEvent& e);
  void crashMongo();
  void failover(const FaultEvent& e);
  void reshard(const FaultEvent& e);
  // A view of the Redis, waited for while the sentinels name no master.
  std::unique_ptr<RedisView> view();
  // Counts the fault and, when it hit, the doubles it may cause for the
  // workers running then.
  void note(const FaultEvent& e, bool applied, int64_t workers) EXCLUDES(mu_);
  bool drain(double limit);
  bool emptyEnough();
  void putBackExcused();
  bool waitKeysGone();
  int report(const Verdict& v);
  int finish(const std::vector<std::string>& failed);
  std::vector<std::string> failedRows(const Verdict& v, const RunFigures& f, int64_t bound)
      REQUIRES(mu_);

  SoakOptions o_;
  std::string dir_;
  RedisSide redis_;
  test::MongoServer mongo_;
  test::DelayProxy mongoProxy_;
  Ledger ledger_;
  // Held alone while a Redis master is killed or failed over (see
  // writers.h), shared by the writers and by a reshard.
  std::shared_mutex gate_;
  std::unique_ptr<Fleet> fleet_;
  Mutex mu_;
  std::map<std::string, int> applied_ GUARDED_BY(mu_), missed_ GUARDED_BY(mu_);
  int64_t bound_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> failovers_ GUARDED_BY(mu_);  // "old -> new"
  Reshard moved_ GUARDED_BY(mu_);
  std::set<std::string> putBack_;
  std::set<std::string> stranded_;
  std::vector<std::string> keysLeft_;
  bool drained_ = true;
  int64_t atHead_ = 0;
  double writing_ = 0, draining_ = 0;
  Clock::time_point start_ = Clock::now();
};

std::string makeDir() {
  std::string pattern = "/tmp/soak-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) test::failSetup("mkdtemp");
  return pattern;
}

Soak::Soak(const SoakOptions& o)
    : o_(o),
      dir_(makeDir()),
      redis_(o.redis),
      mongo_(o.postgres ? test::MongoBackend::PostgreSQL : test::MongoBackend::SQLite),
      mongoProxy_(mongo_.port(), std::chrono::microseconds(0)) {
  // FerretDB killed while it creates a database may not start again on its
  // data; with the collection there first it only ever adds documents.
  const std::string month = "lastlogin_" + test::monthKey(test::nowSeconds());
  test::faults::createCollections(mongo_.uri(), {{"lastlogin", month}});
  FleetSettings f{o.binary, dir_,   o.hosts, redis_.address(), "mongodb://" + mongoProxy_.address(),
                  o.once,   o.seed, {}};
  if (!o.plan.empty() && std::sscanf(o.plan.c_str(), "%d,%d,%d", &f.fixed.workers, &f.fixed.batch,
                                     &f.fixed.timeoutSeconds) != 3) {
    throw std::runtime_error("--plan wants C,B,T: " + o.plan);
  }
  fleet_ = std::make_unique<Fleet>(f);
}

void Soak::note(const FaultEvent& e, bool applied, int64_t workers) {
  MutexLock lock(mu_);
  ++(applied ? applied_ : missed_)[faultName(e.kind)];
  // A reshard moves keys whole between masters and takes nothing from a
  // pass; a SIGTERM lets the passes finish.
  const bool doubles = e.kind != FaultKind::Term && e.kind != FaultKind::Reshard;
  if (applied && doubles) bound_ += kDoubledPerWorker * workers;
}

void Soak::hitCopy(const FaultEvent& e) {
  const int sig = e.kind == FaultKind::Kill    ? SIGKILL
                  : e.kind == FaultKind::Pause ? SIGSTOP
                                               : SIGTERM;
  // Between two runs no copy is there: the fault waits a moment for the
  // next, and counts as missed when none comes.
  const int64_t workers = fleet_->workersRunning();
  pid_t pid = 0;
  for (int i = 0; i < 40 && pid == 0; ++i) {
    pid = fleet_->signal(e.host, sig);
    if (pid == 0) std::this_thread::sleep_for(milliseconds(50));
  }
  note(e, pid != 0, std::max<int64_t>(workers, fleet_->workersRunning()));
  if (pid == 0 || e.kind != FaultKind::Pause) return;
  sleepFor(e.hold);
  fleet_->signalIf(e.host, pid, SIGCONT);
}

void Soak::crashRedis(const FaultEvent& e) {
  std::unique_lock<std::shared_mutex> lock(gate_);
  // The master hit on a cluster, from the schedule alone.
  redis_.crash(static_cast<int>(e.at * 1000));
}

void Soak::failover(const FaultEvent& e) {
  const int64_t workers = fleet_->workersRunning();
  std::unique_lock<std::shared_mutex> lock(gate_);
  std::string change;
  try {
    change = redis_.failover();
  } catch (const std::exception&) {
    note(e, false, 0);
    throw;
  }
  note(e, true, std::max<int64_t>(workers, fleet_->workersRunning()));
  MutexLock figures(mu_);
  failovers_.push_back(change);
}

void Soak::reshard(const FaultEvent& e) {
  const std::set<std::string> users = ledger_.users();
  // Kept apart from a crash, which would leave a slot half moved.
  std::shared_lock<std::shared_mutex> lock(gate_);
  Reshard r;
  try {
    r = redis_.reshard(e, std::vector<std::string>(users.begin(), users.end()));
  } catch (const std::exception&) {
    note(e, false, 0);
    throw;
  }
  note(e, r.slots > 0, 0);
  MutexLock figures(mu_);
  moved_.slots += r.slots;
  moved_.indexSlots += r.indexSlots;
  moved_.keys += r.keys;
}

std::unique_ptr<RedisView> Soak::view() {
  for (int i = 0; i < 300; ++i) {
    if (std::unique_ptr<RedisView> v = redis_.view()) return v;
    std::this_thread::sleep_for(milliseconds(200));
  }
  throw std::runtime_error("the sentinels name no master");
}

void Soak::crashMongo() {
  test::faults::crashMongo(mongo_);
  sleepFor(0.5);
  mongo_.start();
}

void Soak::inject(const FaultEvent& e) {
  switch (e.kind) {
    case FaultKind::Kill:
    case FaultKind::Pause:
    case FaultKind::Term:
      return hitCopy(e);
    case FaultKind::RedisCrash:
      note(e, true, fleet_->workersRunning());
      return crashRedis(e);
    case FaultKind::MongoCrash:
      note(e, true, fleet_->workersRunning());
      return crashMongo();
    case FaultKind::Failover:
      return failover(e);
    case FaultKind::Reshard:
      return reshard(e);
    case FaultKind::RedisFreeze:
    case FaultKind::MongoFreeze: {
      test::DelayProxy& p = e.kind == FaultKind::RedisFreeze ? *redis_.proxy() : mongoProxy_;
      note(e, true, fleet_->workersRunning());
      p.hold();
      sleepFor(e.hold);
      p.resume();
      return;
    }
    case FaultKind::Trickle: {
      // The Redis path only where a proxy is on it: the single server.
      test::DelayProxy* redis = redis_.proxy();
      note(e, true, fleet_->workersRunning());
      if (redis != nullptr) redis->setDelay(milliseconds(4));
      mongoProxy_.setDelay(milliseconds(4));
      sleepFor(e.hold);
      if (redis != nullptr) redis->setDelay(milliseconds(0));
      mongoProxy_.setDelay(milliseconds(0));
      return;
    }
  }
}

void Soak::injectLogged(const FaultEvent& e) {
  try {
    inject(e);
  } catch (const std::exception& ex) {
    fmt::print("soak: fault {} at +{:.1f}s failed: {}\n", faultName(e.kind), e.at, ex.what());
  }
}

void Soak::writeAndFault() {
  const std::vector<FaultEvent> schedule = makeSchedule(o_.seed, o_.duration, o_.hosts, o_.faults);
  WriterSettings ws{[this] { return redis_.view(); }, o_.users, o_.loginsPerSecond, 2, o_.seed};
  Writers writers(ws, ledger_, gate_);
  const Clock::time_point t0 = Clock::now();
  writers.start();
  fleet_->start(false);
  // The servers are restarted on this thread, which lives as long as they
  // do: a server dies with the thread that started it (PR_SET_PDEATHSIG).
  // The other faults run on threads of their own, so that one that lasts
  // does not hold back the next.
  std::vector<std::thread> faults;
  for (const FaultEvent& e : schedule) {
    std::this_thread::sleep_until(
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(e.at)));
    const bool server = e.kind == FaultKind::RedisCrash || e.kind == FaultKind::MongoCrash;
    if (server) {
      injectLogged(e);
    } else {
      faults.emplace_back([this, e] { injectLogged(e); });
    }
  }
  std::this_thread::sleep_until(
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration)));
  writers.stop();
  for (std::thread& t : faults) t.join();
  fleet_->stop();
  writing_ = since(t0);
  fmt::print("soak: writers and faults stopped after {:.0f}s: {} logins\n", writing_,
             writers.logins());
}

// llindex and the users waiting on a lease both empty.
bool Soak::emptyEnough() {
  const std::unique_ptr<RedisView> r = view();
  return r->cmd({"SCARD", "llindex"}) == "0" && r->cmd({"ZCARD", "vardek:again:{llindex}"}) == "0";
}

// Runs copies until llindex and the lease records are empty and every host
// has ended a run since, at most limit seconds; whether they emptied.
bool Soak::drain(double limit) {
  const Clock::time_point t0 = Clock::now();
  fleet_->start(true);
  bool empty = false;
  while (!empty && since(t0) < limit) {
    std::this_thread::sleep_for(milliseconds(500));
    if (!emptyEnough()) continue;
    const int64_t ended = fleet_->runsEnded();
    while (fleet_->runsEnded() < ended + o_.hosts && since(t0) < limit) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    empty = emptyEnough();
  }
  fleet_->stop();
  draining_ += since(t0);
  return empty && emptyEnough();
}

// The users left out of llindex with entries whose cause a line names go
// back in, as their next login would put them, and the copies drain again;
// the others stay stranded.
void Soak::putBackExcused() {
  for (int round = 0; round < 3; ++round) {
    const std::set<std::string> left = leftWithEntries(*view(), ledger_.users());
    const Evidence ev = gather(*fleet_, o_.hosts);
    std::set<std::string> excused;
    int64_t unnamed = ev.popsLost;
    stranded_.clear();
    for (const std::string& u : left) {
      // Put back once and left again: no fault came after, so no cause.
      const bool again = putBack_.count(u) > 0;
      const bool known = ev.inFlightAtKill.count(u) > 0 || ev.named.count(u) > 0;
      if (!again && (known || unnamed-- > 0)) {
        excused.insert(u);
      } else {
        stranded_.insert(u);
      }
    }
    if (excused.empty()) return;
    const std::unique_ptr<RedisView> r = view();
    for (const std::string& u : excused) r->cmd({"SADD", "llindex", u});
    putBack_.insert(excused.begin(), excused.end());
    drained_ = drain(300) && drained_;
  }
}

// The lease keys of a killed or paused copy run out by themselves.
bool Soak::waitKeysGone() {
  for (int i = 0; i < 100; ++i) {
    keysLeft_ = vardekKeys(*view());
    if (keysLeft_.empty()) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

// A copy's status as the table shows it, and whether it is one that no
// fault of the soak explains (a crash, a status of no documented meaning).
std::string statusOf(const RunRecord& r, bool* odd) {
  if (r.hung) return "hung";
  if (r.signal == 0) {
    *odd = r.status != 0 && r.status != 253 && r.status != 254;
    return "exit " + std::to_string(r.status);
  }
  // The soak's SIGTERM before the copy armed its signal hook (in its first
  // milliseconds) ends it by the signal's own action, before it took anything.
  if (r.signal == SIGTERM && r.termed) return "SIGTERM before the hook";
  *odd = !(r.signal == SIGKILL && r.killed);
  return std::string("SIG") + sigabbrev_np(r.signal);
}

std::string runsByStatus(const std::vector<RunRecord>& runs, int64_t* hung, int64_t* odd) {
  std::map<std::string, int> by;
  for (const RunRecord& r : runs) {
    bool unexplained = false;
    ++by[statusOf(r, &unexplained)];
    *hung += r.hung ? 1 : 0;
    *odd += unexplained ? 1 : 0;
  }
  std::string s = std::to_string(runs.size());
  for (const auto& [what, n] : by) s += fmt::format(", {} x{}", what, n);
  return s;
}

std::string faultsByKind(const std::map<std::string, int>& applied,
                         const std::map<std::string, int>& missed) {
  std::string s;
  for (const auto& [kind, n] : applied) s += fmt::format("{}{} {}", s.empty() ? "" : ", ", kind, n);
  for (const auto& [kind, n] : missed) s += fmt::format(", {} missed {}", kind, n);
  return s.empty() ? "none" : s;
}

std::string failoverList(const std::vector<std::string>& changes) {
  std::string s = std::to_string(changes.size());
  for (const std::string& c : changes) s += ", " + c;
  return s;
}

void row(const std::string& name, const std::string& value) {
  fmt::print("  {:<34} {}\n", name, value);
}

// The runs' figures the table and the verdict need.
struct RunFigures {
  std::string statuses;
  int64_t hung = 0, odd = 0, maxRssKb = 0;
  std::string largest;  // the run of the largest RSS
};

RunFigures figures(const std::vector<RunRecord>& runs) {
  RunFigures f;
  f.statuses = runsByStatus(runs, &f.hung, &f.odd);
  for (const RunRecord& r : runs) {
    if (r.maxRssKb <= f.maxRssKb) continue;
    f.maxRssKb = r.maxRssKb;
    f.largest = fmt::format("host {} run {}, -c {} -b {} -T {}s", r.host, r.number, r.plan.workers,
                            r.plan.batch, r.plan.timeoutSeconds);
  }
  return f;
}

std::vector<std::string> Soak::failedRows(const Verdict& v, const RunFigures& f, int64_t bound) {
  std::vector<std::string> failed;
  auto check = [&failed](bool bad, const char* name) {
    if (bad) failed.emplace_back(name);
  };
  check(v.lost > 0, "lost");
  check(v.doubled > bound, "doubled");
  check(o_.strictMerge && v.merged > 0, "merged");
  check(v.foreign > 0, "foreign");
  check(!stranded_.empty(), "stranded");
  check(!keysLeft_.empty(), "keys");
  check(!drained_, "undrained");
  check(f.hung > 0, "hung");
  check(f.odd > 0, "status");
  // A kind asked for that never hit: the soak did not test what it says.
  bool unhit = false;
  for (FaultKind k : o_.faults) unhit = unhit || applied_.count(faultName(k)) == 0;
  check(unhit, "faults");
  return failed;
}

int Soak::report(const Verdict& v) {
  const RunFigures f = figures(fleet_->records());
  MutexLock lock(mu_);
  const int64_t bound = o_.once ? 0 : bound_ + gather(*fleet_, o_.hosts).retried;
  fmt::print("\nsoak: seed {}, {:.0f}s, {} host(s), {}, Redis {}, FerretDB on {}, faults {}\n",
             o_.seed, o_.duration, o_.hosts, o_.once ? "-once" : "without -once",
             topologyName(o_.redis), o_.postgres ? "PostgreSQL" : "SQLite", faultList(o_.faults));
  row("entries written", std::to_string(v.written));
  row("documents", fmt::format("{} ({} of written entries)", v.stored + v.foreign, v.stored));
  row("entries still in a list", fmt::format("{} ({} at a head, never read)", v.listed, atHead_));
  row("lost", std::to_string(v.lost));
  row("merged (-once numbering, known)", std::to_string(v.merged));
  row("doubled", fmt::format("{} (bound {})", v.doubled, bound));
  row("foreign documents", std::to_string(v.foreign));
  row("stranded", std::to_string(stranded_.size()));
  row("put back (killed in flight, named)", std::to_string(putBack_.size()));
  row("vardek:* keys left", std::to_string(keysLeft_.size()));
  row("llindex emptied", drained_ ? "yes" : "no");
  row("runs by status", f.statuses);
  row("faults", faultsByKind(applied_, missed_));
  if (o_.redis == Topology::Sentinel) {
    row("failovers (master changed)",
        fmt::format("{}; {} run(s) failed with one", failoverList(failovers_),
                    gather(*fleet_, o_.hosts).failedOver));
  }
  if (o_.redis == Topology::Cluster) {
    row("resharded (checked on the servers)",
        fmt::format("{} slots ({} of them llindex's), {} keys in them", moved_.slots,
                    moved_.indexSlots, moved_.keys));
  }
  row("largest RSS",
      fmt::format("{:.1f} MB ({})", static_cast<double>(f.maxRssKb) / 1024, f.largest));
  row("time", fmt::format("{:.0f}s writing, {:.0f}s draining, {:.0f}s in all", writing_, draining_,
                          since(start_)));
  for (const std::string& u : stranded_) fmt::print("  stranded: {}\n", u);
  for (const std::string& k : keysLeft_) fmt::print("  key left: {}\n", k);
  return finish(failedRows(v, f, bound));
}

int Soak::finish(const std::vector<std::string>& failed) {
  std::string rows;
  for (const std::string& f : failed) rows += (rows.empty() ? "" : ", ") + f;
  const bool seen = failed.size() == 1 && failed[0] == o_.expect;
  // Kept for a look when the soak did not do what was asked of it.
  const bool keep = o_.keep || (o_.expect.empty() ? !failed.empty() : !seen);
  if (!keep) std::filesystem::remove_all(dir_);
  if (!o_.expect.empty()) {
    fmt::print("soak: {} with the row {} alone (failed rows: {})\n",
               seen ? "failed as expected" : "did NOT fail", o_.expect,
               rows.empty() ? "none" : rows);
    return seen ? 0 : 1;
  }
  if (failed.empty()) {
    fmt::print("soak: passed\n");
    return 0;
  }
  fmt::print("soak: FAILED: {}\nsoak: the copies' homes, outputs and logs are in {}\n", rows, dir_);
  fmt::print("soak: replay with: {}\n", replayCommand(o_));
  return 1;
}

int Soak::run() {
  fmt::print("soak: {}\nsoak: work folder {}\nsoak: fault schedule:\n{}", replayCommand(o_), dir_,
             describe(makeSchedule(o_.seed, o_.duration, o_.hosts, o_.faults)));
  std::fflush(stdout);
  writeAndFault();
  drained_ = drain(600);
  putBackExcused();
  waitKeysGone();
  const Found found = capture(*view(), mongo_.uri(), ledger_.users());
  atHead_ = found.atHead;
  return report(judge(ledger_.texts(), found, o_.once));
}

}  // namespace

std::string replayCommand(const SoakOptions& o) {
  std::string s =
      fmt::format("scripts/soak {} {} --hosts {} --users {} --rate {} --faults {}", o.duration,
                  o.seed, o.hosts, o.users, o.loginsPerSecond, faultList(o.faults));
  if (o.once) s += " --once";
  if (o.redis != Topology::Single) s += " --redis " + topologyName(o.redis);
  if (o.postgres) s += " --store postgresql";
  if (o.binary != test::kTestLimitsBinary) s += " --binary " + o.binary;
  if (!o.plan.empty()) s += " --plan " + o.plan;
  if (!o.expect.empty()) s += " --expect " + o.expect;
  if (o.strictMerge) s += " --strict-merge";
  return s;
}

int runSoak(const SoakOptions& opts) {
  try {
    Soak soak(opts);
    return soak.run();
  } catch (const std::exception& e) {
    fmt::print("soak: could not run: {}\n", e.what());
    return 1;
  }
}

}  // namespace vardek::soak
