// The run driver: one run from start-up to clean-up, every step in a fixed
// order (see runDriver). A problem before the workers start ends the run at
// once with its own status: the step that meets it writes its line and
// gives back an Error whose code is that status, and runDriver returns it
// without taking the later steps; from the first worker on, nothing ends the
// run but the producers finishing. Every status from 251 to 254 reached
// after the options were parsed sends a red Xymon status with its line, and
// every end after the PID file was written removes it. The process itself
// ends in main alone (run_end.h).
#include "control/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/logger.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "control/check.h"
#include "control/dbs.h"
#include "control/options.h"
#include "control/pid.h"
#include "control/progress.h"
#include "control/resources.h"
#include "control/run_end.h"
#include "control/run_grace.h"
#include "control/run_lines.h"
#include "control/startup.h"
#include "control/status.h"
#include "control/stop_sources.h"
#include "pipeline/context.h"
#include "pipeline/worker_run.h"
#include "report/influxdb.h"
#include "report/metrics.h"
#include "report/xymon.h"
#include "stores/redis_lease.h"

namespace vardek {
namespace {

// Clean-up steps, run in reverse order of registration at the normal end.
class CleanUps {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// What the steps of one run share, owned by runDriver and by the step that
// every end takes (onRunEnd), which may run after runDriver returned: the
// options and endpoints as start-up filled them, the PID guard, the hook
// that SIGUSR1 reaches the progress lines by, the stop request, the grace
// period and, once the stores are open, the run's context. Used on the
// main thread, but for what the context and the grace share with the
// workers and timers.
struct Driver {
  explicit Driver(const RunLimits& l) : limits(l) {
    dbs.RedisLimits = l.redis;
    dbs.MongoDialLimitMs = l.mongoDialMs;
  }

  const RunLimits limits;
  Options opts;
  Dbs dbs;
  PID pid;
  std::shared_ptr<ProgressHook> progress = std::make_shared<ProgressHook>();
  std::shared_ptr<StopRequest> stop;
  std::shared_ptr<RunGrace> grace;
  bool redisPooled = false;         // the stores step made the run's Redis pool
  std::shared_ptr<RunContext> ctx;  // null until the stores are open
  CleanUps cleanUps;
};

void fillHostname(Options& opts) {
  if (!opts.Hostname.empty()) return;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) {
    writeOut(spaced("Hostname error: ", std::strerror(errno)));
    return;
  }
  opts.Hostname = name;
}

// The red Xymon status of a run that ends with a failure status; line is
// the failure's line as standard error shows it.
void reportFailure(const Driver& d, const std::string& line) {
  if (d.opts.Xymon.empty()) return;
  RunTotals totals;
  totals.failure = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  sendStatus(reportTarget(d.opts, d.dbs), totals);
}

// Sends the red status and gives back the early end of code, its line
// written already; a PID file this run wrote goes at once.
Error failRun(Driver& d, int code, const std::string& line) {
  reportFailure(d, line);
  if (d.pid.lockFd >= 0) d.pid.Remove();
  return Error(line, code);
}

// Opens the log file for appending, created 0666 before the umask; never
// truncated. Links are followed (log folders are often linked); the file must
// be a regular file or a character device (/dev/null silences the log). The
// open never waits, so a FIFO fails at once. The end of status::kLogFile
// when it cannot be opened or is of another kind.
Error openLog(Driver& d, int* logFd, FileId* id) {
  const Options& opts = d.opts;
  int fd =
      ::open(opts.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
  std::string why;
  struct stat st {};
  if (fd < 0) {
    why = std::strerror(errno);
  } else if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    why = "not a regular file or character device";
  }
  if (!why.empty()) {
    const std::string line =
        spaced("Log file error: ", fmt::format("open {}: {}", opts.LogFile, why));
    writeOut(line);
    writeErr(line);
    if (fd >= 0) ::close(fd);
    return failRun(d, status::kLogFile, line);
  }
  // Lines are written whole: a device that cannot take one at once blocks.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *id = FileId::of(st);
  *logFd = fd;
  return Error();
}

// A write to a closed socket or to a standard output whose reader is gone
// must come back as EPIPE instead of ending the process: hiredis writes with
// write(2), and a run killed by SIGPIPE at its Start line would leave its PID
// file behind. Process-wide; made before the first line is written.
void ignoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

// The end of status::kLogFile when root runs in folders another user owns.
Error refuseForeignRoot(Driver& d, int argc, char** argv) {
  const Error why = foreignRootRefusal(d.opts, argc, argv);
  if (why.ok()) return why;
  const std::string line = spaced("Log file error: ", why.message());
  writeOut(line);
  writeErr(line);
  return failRun(d, status::kLogFile, line);
}

// The settings of a run, from the options.
RunSettings runSettings(const Options& o, const RunLimits& limits) {
  RunSettings s;
  s.debug = o.Debug;
  s.window = o.MaxLogins;
  s.month = o.Month;
  s.expiry = o.RedisTTL;
  s.errorLimit = o.MaxError;
  s.batchSize = o.BatchSize;
  s.once = o.Once;
  s.lease = o.Lease;
  s.popDue = limits.popDue;
  if (o.Lease > Duration::zero()) s.leaseToken = newLeaseToken(o.Hostname);
  return s;
}

// A long run writes a progress line this often.
constexpr std::chrono::seconds kProgressEvery{60};

// The size of llindex now; none when the run failed on Redis, never reached
// it, or cannot read it now.
std::optional<int64_t> backlog(const Driver& d) {
  if (!d.redisPooled) return std::nullopt;
  if (d.ctx && d.ctx->health.failedStore() == Health::Store::Redis) return std::nullopt;
  // A pool of its own: while workers still run, the run's pool may have
  // every connection it may open borrowed (two per worker index at the
  // largest -c), and after a stop that was not honoured it refuses every
  // borrow (run_grace.h).
  const std::shared_ptr<RedisPool> pool = d.dbs.redisPool();
  const std::optional<int64_t> users = llindexSize(pool.get());
  pool->close();
  return users;
}

// The metrics file of a run that ended with status after seconds; not for a
// copy refused because another runs, which must not look alive through it.
// A file that cannot be written is one log line and changes no status.
void writeRunMetrics(const Driver& d, int status, double seconds) {
  const Options& opts = d.opts;
  if (opts.Metrics.empty() || status == status::kRunning) return;
  RunMetrics m;
  m.totals = d.ctx ? runTotals(d.ctx->count.snapshot(), seconds, failureLine(d.ctx->health))
                   : runTotals(Counter::Totals{}, seconds, std::nullopt);
  m.status = status;
  m.endSeconds = std::chrono::duration<double>(nowTime().time_since_epoch()).count();
  m.lastSuccess = status == status::kOk ? m.endSeconds : previousLastSuccess(opts.Metrics);
  m.backlog = backlog(d);
  if (Error e = writeMetricsFile(opts.Metrics, metricsText(m)); !e.ok()) {
    const std::string line = fmt::format("Metrics file error: {}\n", e.message());
    logLine(line);
    tellJournal(line);
  }
}

// The status of a run that drained: that of the store that failed first.
int endStatus(Health& h) {
  switch (h.failedStore()) {
    case Health::Store::Redis:
      return status::kRedisFailed;
    case Health::Store::Mongo:
      return status::kMongoConnect;
    case Health::Store::None:
      break;
  }
  return status::kOk;
}

// The steps before the log opens: the open-file limit, the host name, the
// stop request with every worker index and its signals, the metrics step
// of every later end and the refusal of a root run in another user's
// folders.
Error prepareRun(const std::shared_ptr<Driver>& d, int argc, char** argv) {
  // Refused like a bad argument: a -c beyond the open-file limit would fail
  // sockets in the middle of the run and strand the users it had taken.
  if (Error refusal = fileLimitRefusal(d->opts.Concurrent, raiseFileLimit()); !refusal.ok()) {
    writeErr(refusal.message());
    return Error(refusal.message(), status::kUsage);
  }
  fillHostname(d->opts);
  // A stop request from here on (a signal during start-up) speaks of every
  // worker index the run will have; the run's context takes it over.
  d->stop = std::make_shared<StopRequest>(d->opts.Concurrent);
  setTerm(d->stop, d->progress);
  const auto begun = std::chrono::steady_clock::now();
  onRunEnd([d, begun](int st) {
    writeRunMetrics(
        *d, st, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  });
  return refuseForeignRoot(*d, argc, argv);
}

// Opens the log and takes the PID file; both are given back at the end.
Error openLogAndPid(Driver& d) {
  FileId logId;
  int log_fd = -1;
  if (Error e = openLog(d, &log_fd, &logId); !e.ok()) return e;
  d.cleanUps.add([log_fd] {
    setLogFd(-1);
    ::close(log_fd);
  });
  setLogFd(log_fd);

  d.pid.PIDFile = d.opts.Pidfile;
  d.pid.Exe = d.opts.Exe;
  d.pid.logFile = logId;
  if (Error e = d.pid.Write(RefusalLine::ToLog); !e.ok()) {
    // Another copy running is a success for the scheduler: no red status.
    if (e.code() != status::kRunning) reportFailure(d, e.message());
    return e;
  }
  d.cleanUps.add([&d] { d.pid.Remove(); });
  return Error();
}

// The Redis pool and the MongoDB handle of the month of start, and the
// run's context made whole over them; both are closed at the end.
Error openStores(Driver& d) {
  RunStores stores;
  stores.rdb = d.dbs.redisPool();
  d.redisPooled = true;
  d.cleanUps.add([rdb = stores.rdb] { rdb->close(); });
  if (Error e = openMongo(d.dbs, d.opts.Month, &stores.mdb, &stores.ll); !e.ok()) {
    return failRun(d, e.code(), e.message());
  }
  // A run that gave up on inserts still waiting leaves the handle to the
  // process end: its close would wait for them.
  d.cleanUps.add([mdb = stores.mdb, grace = d.grace] {
    if (!grace->gaveUp()) mdb->close();
  });
  d.ctx = std::make_shared<RunContext>(std::move(stores), runSettings(d.opts, d.limits), d.stop);
  return Error();
}

// Starts the workers and waits until every user they took has been carried
// through, with a progress line now and then.
void runWorkers(Driver& d, std::chrono::steady_clock::time_point started) {
  const std::shared_ptr<RunContext>& ctx = d.ctx;
  // The progress lines ask Redis through a pool of their own, for the reason
  // given at backlog; a line still being made when the run ends keeps it.
  // Made before the workers, so that a SIGUSR1 from the moment they take
  // users gets its line.
  std::shared_ptr<RedisPool> progressPool = d.dbs.redisPool();
  Progress progress(
      d.progress,
      [ctx, started, progressPool] {
        return progressLine(ctx->count, started, progressPool.get());
      },
      kProgressEvery);
  WorkerRun workers(ctx);
  d.grace->arm(ctx);
  workers.waitProducers([](int64_t i) { writeOut(fmt::format("Done {}\n", i)); });
  writeOut("Waiting WG\n");
  for (int64_t i = 0; i < ctx->size(); ++i) {
    writeOut(fmt::format("ID ({}): {}\n", i, ctx->wg.value(i)));
  }
  workers.waitInFlight();
  // The consumers and removers stay waiting on their channels; the process
  // end takes them (see main.cpp).
  workers.detach();
  progress.stop();
}

// The Stop line, the failure line, the reports and the metrics file of a run
// that drained; its exit status.
int finishRun(Driver& d, TimePoint start, std::chrono::steady_clock::time_point started) {
  RunContext& ctx = *d.ctx;
  Health& health = ctx.health;
  const double seconds = durationSeconds(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
  // From the Stop line on, a stop request (the run timer while a report
  // waits on its server, a late signal) writes nothing, and the grace
  // timer does nothing.
  ctx.stop.end();
  d.grace->end();
  // One snapshot for the Stop line and every report.
  const Counter::Totals counted = ctx.count.snapshot();
  const std::string stop = stopLine(counted, seconds);
  writeOut(stop);
  logLine(stop);

  // A run in which Redis or MongoDB could not be used drained like any
  // other, but did not do its job: it says so on standard error, in the log
  // and in the Xymon status, and ends with the status of the store that
  // failed first (the error limit counts as MongoDB's).
  const std::optional<std::string> failure = failureLine(health);
  if (failure) {
    writeErr(*failure + "\n");
    logLine(*failure + "\n");
  }

  const ReportTarget target = reportTarget(d.opts, d.dbs);
  const RunTotals totals = runTotals(counted, seconds, failure);
  if (!target.influxdb.empty()) writeStats(target, totals, start);
  if (!target.xymon.empty()) sendStatus(target, totals);

  const int end = endStatus(health);
  writeRunMetrics(d, end, totals.stop);
  // Written with the Stop line's time; the process end writes it no more.
  onRunEnd({});
  return end;
}

}  // namespace

Error openMongo(const Dbs& d, const std::string& month, std::shared_ptr<MongoHandle>* mdb,
                Collection* ll) {
  const Error err = d.connectMongo(month, mdb, ll);
  if (err.ok()) return err;
  const std::string line = spaced("Mongodb connect Error: ", escaped(err.message()));
  logLine(line);
  writeErr(line);
  return Error(line, status::kMongoConnect);
}

int runDriver(int argc, char** argv, const RunLimits& limits) {
  ignoreBrokenPipes();
  // Shared with the step every end takes (onRunEnd), which runs after this
  // returns.
  auto d = std::make_shared<Driver>(limits);
  if (std::optional<int> end = startUp(argc, argv, &d->opts, &d->dbs)) return *end;
  if (d->opts.Check) return runCheck(d->opts, d->dbs, argc, argv);
  d->grace = std::make_shared<RunGrace>(limits.grace);
  if (Error e = prepareRun(d, argc, argv); !e.ok()) return e.code();

  // An early end from here on leaves what was opened to the process end,
  // as the clean-up steps are for the normal end only: the log stays open
  // for the metrics step's line.
  if (Error e = openLogAndPid(*d); !e.ok()) return e.code();

  const TimePoint start = nowTime();
  const auto started = std::chrono::steady_clock::now();  // elapsed time immune to clock steps
  const std::string startLine = fmt::format("Start: {}\n", formatOptions(d->opts));
  writeOut(startLine);
  logLine(startLine);
  d->opts.Month = monthKey(start);

  if (Error e = openStores(*d); !e.ok()) return e.code();
  if (d->opts.Timeout > Duration::zero()) armTimeout(d->stop, d->opts.Timeout);
  runWorkers(*d, started);

  const int end = finishRun(*d, start, started);
  d->cleanUps.run();
  return end;
}

}  // namespace vardek
