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
#include "control/options.h"
#include "control/pid.h"
#include "control/progress.h"
#include "control/resources.h"
#include "control/run_end.h"
#include "control/run_grace.h"
#include "control/startup.h"
#include "control/status.h"
#include "control/stop.h"
#include "pipeline/context.h"
#include "pipeline/run.h"
#include "report/influxdb.h"
#include "report/metrics.h"
#include "report/xymon.h"
#include "stores/dbs.h"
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

void fillHostname() {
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
void reportFailure(const std::string& line) {
  if (opts.Xymon.empty()) return;
  RunTotals totals;
  totals.failure = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  sendStatus(reportTarget(opts, dbs), totals);
}

// Sends the red status and gives back the early end of code, its line
// written already; a PID file this run wrote goes at once.
Error failRun(int code, const std::string& line) {
  reportFailure(line);
  if (pid.lockFd >= 0) pid.Remove();
  return Error(line, code);
}

// Opens the log file for appending, created 0666 before the umask; never
// truncated. Links are followed (log folders are often linked); the file must
// be a regular file or a character device (/dev/null silences the log). The
// open never waits, so a FIFO fails at once. The end of status::kLogFile
// when it cannot be opened or is of another kind.
Error openLog(int* logFd, FileId* id) {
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
    return failRun(status::kLogFile, line);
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
Error refuseForeignRoot(int argc, char** argv) {
  const Error why = foreignRootRefusal(argc, argv);
  if (why.ok()) return why;
  const std::string line = spaced("Log file error: ", why.message());
  writeOut(line);
  writeErr(line);
  return failRun(status::kLogFile, line);
}

// The stop request of ctx, held with it by whoever calls it.
std::shared_ptr<StopRequest> stopOf(const std::shared_ptr<RunContext>& ctx) {
  return {ctx, &ctx->stop};
}

// The settings of a run, from the options.
RunSettings runSettings(const Options& o) {
  RunSettings s;
  s.debug = o.Debug;
  s.window = o.MaxLogins;
  s.month = o.Month;
  s.expiry = o.RedisTTL;
  s.errorLimit = o.MaxError;
  s.batchSize = o.BatchSize;
  s.once = o.Once;
  s.lease = o.Lease;
  s.popDue = popRecordDue;
  if (o.Lease > Duration::zero()) s.leaseToken = newLeaseToken(o.Hostname);
  return s;
}

// The Stop line ends in "\n\r", a line feed and then a carriage return,
// on standard output and in the log (where the logger adds a line feed, the
// text not ending in one): the form the line has always had, which the
// scripts that read a run's output and its log take as it is. It is a
// contract, not a slip: "fixing" the order changes what they parse. On a
// terminal the carriage return is harmless (the line feed went first);
// journald, which cuts the unit's shared stream at line feeds, keeps it as
// an entry of its own, and a line on standard error after it opens with a
// line feed of its own so that its priority still starts a journal line
// (base/logger.h).
std::string stopLine(const Counter::Totals& t, double seconds) {
  return fmt::format("Stop {} - user: {} - login: {} - errors: {} - rem: {} - duplicate: {}\n\r",
                     formatFloat(seconds), t.user, t.log, t.err, t.rem, t.dup);
}

// A long run writes a progress line this often.
constexpr std::chrono::seconds kProgressEvery{60};

// The size of llindex now; none when the run failed on Redis, never reached
// it, or cannot read it now.
std::optional<int64_t> backlog(RunContext& ctx) {
  if (!ctx.rdb || ctx.health.failedStore() == Health::Store::Redis) return std::nullopt;
  // A pool of its own: while workers still run, the run's pool may have
  // every connection it may open borrowed (two per worker index at the
  // largest -c), and after a stop that was not honoured it refuses every
  // borrow (run_grace.h).
  RedisPool pool(dbs.RedisUri);
  const std::optional<int64_t> users = llindexSize(&pool);
  pool.close();
  return users;
}

// The metrics file of a run that ended with status after seconds; not for a
// copy refused because another runs, which must not look alive through it.
// A file that cannot be written is one log line and changes no status.
void writeRunMetrics(RunContext& ctx, int status, double seconds) {
  if (opts.Metrics.empty() || status == status::kRunning) return;
  RunMetrics m;
  m.totals = runTotals(ctx.count.snapshot(), seconds, failureLine(ctx.health));
  m.status = status;
  m.endSeconds = std::chrono::duration<double>(nowTime().time_since_epoch()).count();
  m.lastSuccess = status == status::kOk ? m.endSeconds : previousLastSuccess(opts.Metrics);
  m.backlog = backlog(ctx);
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

// The steps before the log opens: the run's context with every worker
// index (in *ctx), the open-file limit, the host name, the stop signals, the
// metrics step of every later end and the refusal of a root run in another
// user's folders.
Error prepareRun(int argc, char** argv, std::shared_ptr<RunContext>* ctx) {
  // Refused like a bad argument: a -c beyond the open-file limit would fail
  // sockets in the middle of the run and strand the users it had taken.
  if (Error refusal = fileLimitRefusal(opts.Concurrent, raiseFileLimit()); !refusal.ok()) {
    writeErr(refusal.message());
    return Error(refusal.message(), status::kUsage);
  }
  fillHostname();
  // A stop request from here on (a signal during start-up) speaks of every
  // worker index the run will have.
  auto run = std::make_shared<RunContext>(opts.Concurrent);
  setTerm(stopOf(run));
  const auto begun = std::chrono::steady_clock::now();
  onRunEnd([run, begun](int st) {
    writeRunMetrics(
        *run, st, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  });
  *ctx = run;
  return refuseForeignRoot(argc, argv);
}

// Opens the log and takes the PID file; both are given back at the end.
Error openLogAndPid(CleanUps* cleanUps) {
  FileId logId;
  int log_fd = -1;
  if (Error e = openLog(&log_fd, &logId); !e.ok()) return e;
  cleanUps->add([log_fd] {
    setLogFd(-1);
    ::close(log_fd);
  });
  setLogFd(log_fd);

  pid.PIDFile = opts.Pidfile;
  pid.logFile = logId;
  if (Error e = pid.Write(RefusalLine::ToLog); !e.ok()) {
    // Another copy running is a success for the scheduler: no red status.
    if (e.code() != status::kRunning) reportFailure(e.message());
    return e;
  }
  cleanUps->add([] { pid.Remove(); });
  return Error();
}

// The Redis pool and the MongoDB handle of the month of start, handed to the
// run's context; both are closed at the end.
Error openStores(RunContext& ctx, CleanUps* cleanUps) {
  dbs.poolRedis();
  ctx.rdb = dbs.rdb;
  cleanUps->add([] { dbs.rdb->close(); });
  if (Error e = openMongo(&dbs, opts.Month); !e.ok()) return e;
  ctx.mdb = dbs.mdb;
  ctx.ll = dbs.ll;
  // A run that gave up on inserts still waiting leaves the handle to the
  // process end: its close would wait for them.
  cleanUps->add([] {
    if (!runGaveUp()) dbs.mdb->close();
  });
  return Error();
}

// Starts the workers and waits until every user they took has been carried
// through, with a progress line now and then.
void runWorkers(const std::shared_ptr<RunContext>& ctx,
                std::chrono::steady_clock::time_point started) {
  // The progress lines ask Redis through a pool of their own, for the reason
  // given at backlog; a line still being made when the run ends keeps it.
  // Made before the workers, so that a SIGUSR1 from the moment they take
  // users gets its line.
  auto progressPool = std::make_shared<RedisPool>(dbs.RedisUri);
  Progress progress(
      [ctx, started, progressPool] {
        return progressLine(ctx->count, started, progressPool.get());
      },
      kProgressEvery);
  WorkerRun workers(ctx, runSettings(opts));
  armRunGrace(ctx);
  workers.waitProducers([](int64_t i) { writeOut(fmt::format("Done {}\n", i)); });
  writeOut("Waiting WG\n");
  for (int64_t i = 0; i < opts.Concurrent; ++i) {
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
int finishRun(RunContext& ctx, TimePoint start, std::chrono::steady_clock::time_point started) {
  Health& health = ctx.health;
  const double seconds = durationSeconds(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
  // From the Stop line on, a stop request (the run timer while a report
  // waits on its server, a late signal) writes nothing, and the grace
  // timer does nothing.
  ctx.stop.end();
  endRunGrace();
  // One snapshot for the Stop line and every report.
  const Counter::Totals counted = ctx.count.snapshot();
  const std::string stop = stopLine(counted, seconds);
  writeOut(stop);
  logLine(stop);

  // A run in which Redis or MongoDB could not be used drained like any
  // other, but did not do its job: it says so on standard error, in the log
  // and in the Xymon status, and ends with the status of the store that
  // failed first (the error limit counts as MongoDB's).
  const std::string failure = failureLine(health);
  if (!failure.empty()) {
    writeErr(failure + "\n");
    logLine(failure + "\n");
  }

  const ReportTarget target = reportTarget(opts, dbs);
  const RunTotals totals = runTotals(counted, seconds, failure);
  if (!target.influxdb.empty()) writeStats(target, totals, start);
  if (!target.xymon.empty()) sendStatus(target, totals);

  const int end = endStatus(health);
  writeRunMetrics(ctx, end, totals.stop);
  // Written with the Stop line's time; the process end writes it no more.
  onRunEnd({});
  return end;
}

}  // namespace

Error openMongo(Dbs* d, const std::string& month) {
  const Error err = d->connectMongo(month);
  if (err.ok()) return err;
  const std::string line = spaced("Mongodb connect Error: ", escaped(err.message()));
  logLine(line);
  writeErr(line);
  return failRun(status::kMongoConnect, line);
}

ReportTarget reportTarget(const Options& o, const Dbs& d) {
  return ReportTarget{o.Hostname, d.Database, o.Influxdb, o.Xymon, o.Debug};
}

std::string failureLine(Health& h) {
  switch (h.failedStore()) {
    case Health::Store::Redis:
      return "Redis error: " + escaped(h.failure());
    case Health::Store::Mongo:
      return "Mongodb error: " + escaped(h.failure());
    case Health::Store::None:
      break;
  }
  return "";
}

RunTotals runTotals(const Counter::Totals& t, double seconds, const std::string& failure) {
  return RunTotals{.user = t.user,
                   .log = t.log,
                   .err = t.err,
                   .rem = t.rem,
                   .dup = t.dup,
                   .stop = seconds,
                   .failure = failure,
                   .stored = t.stored,
                   .malformed = t.malformed};
}

int runDriver(int argc, char** argv) {
  ignoreBrokenPipes();
  if (std::optional<int> end = startUp(argc, argv)) return *end;
  if (opts.Check) return runCheck(argc, argv);
  std::shared_ptr<RunContext> ctx;
  if (Error e = prepareRun(argc, argv, &ctx); !e.ok()) return e.code();

  // An early end from here on leaves what was opened to the process end,
  // as the clean-up steps are for the normal end only: the log stays open
  // for the metrics step's line.
  CleanUps cleanUps;
  if (Error e = openLogAndPid(&cleanUps); !e.ok()) return e.code();

  const TimePoint start = nowTime();
  const auto started = std::chrono::steady_clock::now();  // elapsed time immune to clock steps
  const std::string startLine = fmt::format("Start: {}\n", formatOptions(opts));
  writeOut(startLine);
  logLine(startLine);
  opts.Month = monthKey(start);

  if (Error e = openStores(*ctx, &cleanUps); !e.ok()) return e.code();
  if (opts.Timeout > Duration::zero()) armTimeout(stopOf(ctx), opts.Timeout);
  runWorkers(ctx, started);

  const int end = finishRun(*ctx, start, started);
  cleanUps.run();
  return end;
}

}  // namespace vardek
