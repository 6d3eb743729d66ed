// The run driver: one run from start-up to clean-up, every step in a fixed
// order (see runDriver). Problems before the workers start end the process at
// once with their own status and run no clean-up; from the first worker on,
// nothing ends the run but the producers finishing.
#include "control/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/logger.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "control/options.h"
#include "control/pid.h"
#include "control/resources.h"
#include "control/startup.h"
#include "control/status.h"
#include "control/stop.h"
#include "pipeline/counter.h"
#include "pipeline/health.h"
#include "pipeline/run.h"
#include "pipeline/slots.h"
#include "report/influxdb.h"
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

// Opens the log file for appending, created 0666 before the umask; never
// truncated. Links are followed (log folders are often linked); the file must
// be a regular file or a character device (/dev/null silences the log). The
// open never waits, so a FIFO fails at once. Ends the process with
// status::kLogFile when it cannot be opened or is of another kind.
int openLog(FileId* id) {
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
    std::_Exit(status::kLogFile);
  }
  // Lines are written whole: a device that cannot take one at once blocks.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *id = FileId::of(st);
  return fd;
}

// hiredis writes with write(2): a write to a socket that a server has closed
// must come back as EPIPE, a connection failure, instead of ending the
// process. Process-wide, like the SIGINT and SIGTERM set-up; made just before
// the first socket is opened (the Redis pool), as it always was, so that a
// closed standard output before that point ends the process as before.
void ignoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

RunSettings runSettings(const Options& o) {
  RunSettings s;
  s.debug = o.Debug;
  s.window = o.MaxLogins;
  s.month = o.Month;
  s.expiry = o.RedisTTL;
  s.errorLimit = o.MaxError;
  s.onErrorLimit = requestStop;
  s.lease = o.Lease;
  if (o.Lease > Duration::zero()) s.leaseToken = newLeaseToken(o.Hostname);
  return s;
}

std::string stopLine() {
  return fmt::format("Stop {} - user: {} - login: {} - errors: {} - rem: {} - duplicate: {}\n\r",
                     formatFloat(count.GetTime()), count.GetUser(), count.GetLog(), count.GetErr(),
                     count.GetRem(), count.GetDup());
}

}  // namespace

void connectMongoOrExit(Dbs* d, const std::string& month) {
  if (Error err = d->connectMongo(month)) {
    const std::string line = spaced("Mongodb connect Error: ", escaped(err.message()));
    logLine(line);
    writeErr(line);
    // No clean-up of any kind runs: the PID file stays behind on purpose.
    std::_Exit(status::kMongoConnect);
  }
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

RunTotals runTotals(Counter& c, Health& h) {
  return RunTotals{c.GetUser(), c.GetLog(),  c.GetErr(),    c.GetRem(),
                   c.GetDup(),  c.GetTime(), failureLine(h)};
}

int runDriver(int argc, char** argv) {
  startUp(argc, argv);
  // A stop request from here on (a signal during start-up) speaks of every
  // worker index the run will have.
  planSlots(opts.Concurrent);
  // Refused like a bad argument: a -c beyond the open-file limit would fail
  // sockets in the middle of the run and strand the users it had taken.
  if (std::string refusal = fileLimitRefusal(opts.Concurrent, raiseFileLimit()); !refusal.empty()) {
    writeErr(refusal);
    std::_Exit(status::kUsage);
  }
  fillHostname();
  setTerm();

  CleanUps cleanUps;
  FileId logId;
  int log_fd = openLog(&logId);
  cleanUps.add([log_fd] {
    setLogFd(-1);
    ::close(log_fd);
  });
  setLogFd(log_fd);

  pid.PIDFile = opts.Pidfile;
  pid.logFile = logId;
  pid.Write(RefusalLine::ToLog);
  cleanUps.add([] { pid.Remove(); });

  const TimePoint start = nowTime();
  const auto started = std::chrono::steady_clock::now();  // elapsed time immune to clock steps
  const std::string startLine = fmt::format("Start: {}\n", formatOptions(opts));
  writeOut(startLine);
  logLine(startLine);
  opts.Month = monthKey(start);

  ignoreBrokenPipes();
  dbs.poolRedis();
  cleanUps.add([] { dbs.rdb->close(); });
  connectMongoOrExit(&dbs, opts.Month);
  cleanUps.add([] { dbs.mdb->close(); });

  if (opts.Timeout > Duration::zero()) armTimeout(opts.Timeout);

  WorkerRun workers(opts.Concurrent, runSettings(opts));
  workers.waitProducers([](int64_t i) { writeOut(fmt::format("Done {}\n", i)); });
  writeOut("Waiting WG\n");
  for (int64_t i = 0; i < opts.Concurrent; ++i) {
    writeOut(fmt::format("ID ({}): {}\n", i, count.GetWG(i)));
  }
  workers.waitInFlight();
  // The consumers and removers stay waiting on their channels; the process
  // end takes them (see main.cpp).
  workers.detach();

  count.SetTime(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
  writeOut(stopLine());
  logLine(stopLine());

  // A run whose store failed drained like any other, but did not do its job:
  // it says so on standard error, in the log and in the Xymon status, and
  // ends with the status of the store that failed first.
  const std::string failure = failureLine(health);
  if (!failure.empty()) {
    writeErr(failure + "\n");
    logLine(failure + "\n");
  }

  const ReportTarget target = reportTarget(opts, dbs);
  const RunTotals totals = runTotals(count, health);
  if (!target.influxdb.empty()) writeStats(target, totals, start);
  if (!target.xymon.empty()) sendStatus(target, totals);

  cleanUps.run();
  switch (health.failedStore()) {
    case Health::Store::Redis:
      return status::kRedisFailed;
    case Health::Store::Mongo:
      return status::kMongoConnect;
    case Health::Store::None:
      break;
  }
  return status::kOk;
}

}  // namespace vardek
