// Pipeline benchmark: U users with E login entries each are seeded in Redis
// (pipelined RPUSH) and moved to MongoDB by the workers with Concurrent C.
// Beside it, in the same run and against the same servers, the store ceiling:
// C threads doing the very same store work per user (spop, lrange, the
// acknowledged inserts of its entries, the lrems and the expire in one flush)
// with no hand-offs between them. The pipeline should reach at least 0.9 of
// the ceiling at every C, and its peak memory should not grow with U.
//
// Each of these runs once per batch size B (-b): B = 1 is one insert command
// per entry; above 1 both the pipeline and the ceiling send each user's
// documents in commands of up to B.
//
// Three stores, one after the other in the same run: FerretDB on SQLite,
// FerretDB on PostgreSQL (durable commits), and the acknowledging sink
// (vardek_mongo_sink), which answers every insert at once and stores nothing:
// the physical limit of one acknowledged insert per entry, so that what the
// pipeline costs beyond the ceiling is its own.
//
// Usage: bench_pipeline [E] [U...] [cN...] [bN...] [rN] [dN] [sqlite|postgresql|sink...] [lease]
// [once] [replica] [tls]
// (defaults: E 10, U 1000 10000, C 1 4 16 64, B 1 10 100, 2 rounds, every
// store). Each (store, C, U) runs N rounds of every phase - the pipeline and
// the ceiling at each B - in turn, in one order in even rounds and in the
// reverse order in odd ones; the best of each counts. Prints one line per
// (store, C, U, B): entries per second of the pipeline and of the ceiling,
// their ratio, CPU seconds per 1000 entries of each, the peak resident
// memory of the pipeline phase (the lowest of the rounds), the CPU of the redis-server process
// during the pipeline phase and during the ceiling phase, in per cent of one core, and the
// pipeline's entries per second and CPU per entry against those of the first B given (1 by
// default), measured side by side; then, for each of the two phases, the Redis commands per
// user (INFO commandstats, those that scripts ran included) and the round trips to Redis per
// user (below).
//
// With dN both Redis and the store are reached through a delaying proxy of the benchmark's own
// (tests/support/delay_proxy.h) that holds every byte N microseconds each way, as a worker on
// another host would see them; d0 puts the proxies in without a delay. The round trips per
// user are the request bursts that the Redis proxy counted, "-" without one.
//
// With "once" the pipeline runs with -once (each document's _id from its
// entry, a page's deletions in one script with the user's record), the
// ceiling as without it.
//
// With "lease" the pipeline is set beside itself with a per-user lease of one
// minute in place of the ceiling at each B (same turns, same figures; the
// ratio is then the lease's throughput over the pipeline's without it), and
// before the table each mode is counted once at the server on 200 users with
// C 4 and the first B: the commands that clients sent per user, the commands
// that the lease scripts ran inside Redis per user, and the reads that the
// server made per user, one per round trip of a client (MONITOR and INFO
// stats).
//
// With "tls" Redis also listens on a TLS port (the test certificates), and
// the pipeline through rediss:// to it, its server's certificate and name
// verified, is set beside the pipeline in the clear to the same server, in
// place of the ceiling at each B (same turns, same figures; the ratio is then
// the throughput over TLS over the throughput in the clear). Goes with
// neither dN nor replica.
//
// With "replica" Redis is a master with one replica and one sentinel that watches them, and the
// pipeline through the sentinel's address, whose every remover flush waits for the replica
// (WAIT), is set beside the pipeline through the master's own host:port, which waits for none,
// in place of the ceiling at each B (same turns, same figures; the ratio is then the throughput
// with the wait over the throughput without it).
//
// Each phase is timed from the start of its threads to the moment its work is
// done: for the pipeline, once every producer has signalled its end and no
// user is in flight, which is what the run driver waits for before it reports
// and ends the process without joining its threads; for the ceiling, once
// every thread has left its loop. Joining the threads comes after: each
// thread's exit gives its stack back to the kernel (madvise), which stops
// every CPU the process runs on to flush its TLB. With 3·C threads at C = 64
// those flushes were a quarter of all samples in a profile of short runs, a
// cost a real run, which ends with _Exit, never pays.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/timefmt.h"
#include "harness.h"
#include "pipeline/context.h"
#include "pipeline/login.h"
#include "pipeline/worker_run.h"
#include "support/certificates.h"
#include "support/context.h"
#include "support/delay_proxy.h"
#include "support/sentinel.h"
#include "support/server_process.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

using bench::processCpuSeconds;

constexpr const char* kDb = "bench";

// The settings of every pipeline run; the ceiling does the same store work
// with the same month and expiry.
RunSettings settings;

// The stores of both phases: each pipeline run gets a context over them.
struct Stores {
  std::shared_ptr<RedisPool> rdb;
  std::shared_ptr<MongoHandle> mdb;
  Collection ll;
};
Stores stores;

// With "replica": the pool of the sentinel address, whose writes wait for the
// replica; with "tls", the pool of the TLS address. The pipeline through it
// is set beside the pipeline through the plain one.
std::shared_ptr<RedisPool> confirming;

// The context of the last pipeline run, for its totals.
std::shared_ptr<RunContext> lastRun;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The peak resident size since the last resetPeak (VmHWM; getrusage's peak
// also keeps that of threads that have ended, which no reset clears).
long maxRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resets the process's peak resident size, so each phase reports its own.
bool resetPeak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

void seed(const std::string& address, int users, int entries) {
  redisContext* c = redisConnect("127.0.0.1", std::stoi(address.substr(address.find(':') + 1)));
  if (c == nullptr || c->err) {
    std::fprintf(stderr, "seed: cannot connect\n");
    std::exit(1);
  }
  redisReply* r = static_cast<redisReply*>(redisCommand(c, "FLUSHALL"));
  freeReplyObject(r);
  const auto now = static_cast<long long>(std::time(nullptr));
  int pending = 0;
  auto drain = [&] {
    for (; pending > 0; --pending) {
      void* reply = nullptr;
      redisGetReply(c, &reply);
      freeReplyObject(reply);
    }
  };
  for (int u = 0; u < users; ++u) {
    const std::string user = "user" + std::to_string(u);
    std::vector<std::string> args = {"RPUSH", user, "HEAD"};
    for (int e = 0; e < entries; ++e)
      args.push_back("imap:" + std::to_string(now - e) + ":10.0." + std::to_string(e % 250) + ".1");
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    redisAppendCommand(c, "SADD llindex %s", user.c_str());
    pending += 2;
    if (pending >= 2000) drain();
  }
  drain();
  redisFree(c);
}

// One thread of the ceiling: the store work of one user after another until
// the set is empty, then done counted down. With a batch size above 1 the
// documents of the run's month go in commands of up to that many (the
// benchmark seeds no other month). The ceiling is the store work without
// its checks: every result is dropped on purpose, so that only the
// pipeline's bookkeeping separates the two figures.
void ceilingWorker(const std::string& ttl, int64_t batchSize, std::latch& done) {
  std::unique_ptr<RedisConn> conn = stores.rdb->borrow();
  std::vector<MongoLogin> batch;
  for (;;) {
    std::string user;
    if (!replyText(conn->command({"spop", "llindex"}), &user).ok()) break;
    std::vector<std::string> logins;
    (void)replyList(conn->command({"lrange", user, "1", "-1"}), &logins);
    for (const std::string& e : logins) {
      LoginOutcome o = parseLogin(user, e, settings.month);
      if (o.kind == LoginOutcome::Kind::Document && batchSize <= 1) {
        (void)stores.mdb->insert(stores.ll, o.doc);
      } else if (o.kind == LoginOutcome::Kind::Document) {
        batch.push_back(std::move(o.doc));
        if (static_cast<int64_t>(batch.size()) == batchSize) {
          (void)stores.mdb->insertMany(stores.ll, batch);
          batch.clear();
        }
      }
      (void)conn->queue({"lrem", user, "1", e});
    }
    if (!batch.empty()) (void)stores.mdb->insertMany(stores.ll, batch);
    batch.clear();
    (void)conn->queue({"expire", user, ttl});
    (void)conn->flush();
    (void)conn->discardReplies();
  }
  conn->release();
  done.count_down();
}

// Commands and round trips at the server for one pipeline run.
struct Counted {
  double clientCommands = 0;  // per user, as the clients sent them
  double scriptCommands = 0;  // per user, run by scripts inside Redis
  double reads = 0;           // per user: reads of client input, one per round trip
};

long long infoField(redisContext* c, const char* field) {
  auto* r = static_cast<redisReply*>(redisCommand(c, "INFO stats"));
  long long v = -1;
  if (r != nullptr && r->type == REDIS_REPLY_STRING) {
    const std::string info(r->str, r->len);
    const size_t at = info.find(std::string(field) + ":");
    if (at != std::string::npos) v = std::atoll(info.c_str() + at + std::strlen(field) + 1);
  }
  freeReplyObject(r);
  return v;
}

// The redis-server process whose CPU each phase reports.
int redisPid = -1;

// A direct connection to Redis for the command counts, and the proxy in
// front of Redis when a delay is given (the workers' pool goes through it).
redisContext* statsConn = nullptr;
std::unique_ptr<test::DelayProxy> redisProxy;

// Commands that Redis has run so far, INFO's own left out.
long long commandCalls() {
  auto* r = static_cast<redisReply*>(redisCommand(statsConn, "INFO commandstats"));
  long long calls = 0;
  if (r != nullptr && r->type == REDIS_REPLY_STRING) {
    std::istringstream info(std::string(r->str, r->len));
    for (std::string line; std::getline(info, line);) {
      const size_t at = line.find(":calls=");
      if (line.rfind("cmdstat_", 0) != 0 || at == std::string::npos) continue;
      if (line.compare(0, at, "cmdstat_info") == 0) continue;
      calls += std::atoll(line.c_str() + at + 7);
    }
  }
  freeReplyObject(r);
  return calls;
}

// Request bursts at the Redis proxy so far; -1 without one.
long long redisBursts() {
  return redisProxy ? static_cast<long long>(redisProxy->bursts()) : -1;
}

struct Phase {
  double seconds = 0;
  double cpu = 0;
  long rssKb = 0;
  double redisShare = 0;   // redis-server's CPU over the same time, in cores
  long long commands = 0;  // Redis commands run
  long long bursts = -1;   // request bursts at the Redis proxy; -1 without one
};

// Times and measures work(); after() runs once the figures are taken.
template <typename Work, typename After>
Phase measure(Work&& work, After&& after) {
  resetPeak();
  const double cpu0 = cpuSeconds();
  const double redis0 = processCpuSeconds(redisPid);
  const long long commands0 = commandCalls();
  const long long bursts0 = redisBursts();
  const auto t0 = std::chrono::steady_clock::now();
  work();
  Phase p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.cpu = cpuSeconds() - cpu0;
  p.redisShare = (processCpuSeconds(redisPid) - redis0) / p.seconds;
  p.commands = commandCalls() - commands0;
  if (bursts0 >= 0) p.bursts = redisBursts() - bursts0;
  p.rssKb = maxRssKb();
  after();
  return p;
}

// The pipeline by the worker run, as the run driver starts it and waits for
// it; drained and joined after the measurement.
Phase runPipeline(int64_t n, int64_t batchSize) {
  std::unique_ptr<WorkerRun> run;
  RunSettings s = settings;
  s.batchSize = batchSize;
  return measure(
      [&] {
        lastRun = test::runContext(n, stores.rdb, stores.mdb, stores.ll, s);
        run = std::make_unique<WorkerRun>(lastRun);
        run->waitProducers();
        run->waitInFlight();
      },
      [&] { run->drainAndJoin(); });
}

// One pipeline run of users × entries with C 4 while a MONITOR connection
// sees every command: those of the clients and, marked "lua", those that
// scripts ran.
Counted countAtServer(const std::string& address, int users, int entries, Duration lease) {
  seed(address, users, entries);
  const int port = std::stoi(address.substr(address.find(':') + 1));
  redisContext* stats = redisConnect("127.0.0.1", port);
  redisContext* mon = redisConnect("127.0.0.1", port);
  auto* ok = static_cast<redisReply*>(redisCommand(mon, "MONITOR"));
  freeReplyObject(ok);
  const long long reads0 = infoField(stats, "total_reads_processed");
  long long client = 0, inScripts = 0;
  std::thread reader([&] {
    const timeval wait{0, 300000};
    redisSetTimeout(mon, wait);
    void* reply = nullptr;
    while (redisGetReply(mon, &reply) == REDIS_OK) {
      auto* r = static_cast<redisReply*>(reply);
      const std::string line(r->str, r->len);
      freeReplyObject(r);
      if (line.find("\"INFO\"") != std::string::npos) continue;
      (line.find(" lua] ") != std::string::npos ? inScripts : client) += 1;
    }
  });
  const Duration before = settings.lease;
  settings.lease = lease;
  {
    WorkerRun run(test::runContext(4, stores.rdb, stores.mdb, stores.ll, settings));
    run.drainAndJoin();
  }
  settings.lease = before;
  // The INFO itself is one read; the MONITOR connection reads nothing more.
  const long long reads = infoField(stats, "total_reads_processed") - reads0 - 1;
  reader.join();
  redisFree(mon);
  redisFree(stats);
  const auto per = static_cast<double>(users);
  return Counted{static_cast<double>(client) / per, static_cast<double>(inScripts) / per,
                 static_cast<double>(reads) / per};
}

// The same store work per user, by n threads, without the hand-offs; joined
// after the measurement.
Phase runCeiling(int64_t n, int64_t batchSize) {
  const std::string ttl =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.expiry).count());
  std::vector<std::thread> threads;
  std::latch done(n);
  return measure(
      [&] {
        for (int64_t i = 0; i < n; ++i) {
          threads.emplace_back([&] { ceilingWorker(ttl, batchSize, done); });
        }
        done.wait();
      },
      [&] {
        for (auto& t : threads) t.join();
      });
}

}  // namespace
}  // namespace vardek

namespace vardek {
namespace {

using bench::Sink;

struct Store {
  std::string name;
  std::string uri;
  bool stores;  // false for the sink: nothing to drop
};

// The one-way delay of the proxies in microseconds; -1: no proxies.
long long delayUs = -1;

// The store's address as the workers reach it: through *proxy when a delay
// is given, else directly.
std::string storeUri(int port, std::unique_ptr<test::DelayProxy>* proxy) {
  if (delayUs >= 0) {
    *proxy = std::make_unique<test::DelayProxy>(port, std::chrono::microseconds(delayUs));
    port = (*proxy)->port();
  }
  return "mongodb://127.0.0.1:" + std::to_string(port);
}

// A count per user with two decimals; "-" for a count not taken.
std::string perUser(long long n, int users) {
  if (n < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(n) / users);
  return buf;
}

// The pipeline with a lease of one minute, set beside the pipeline without.
constexpr Duration kBenchLease = std::chrono::minutes(1);

// The pipeline through the sentinel address, in place of the ceiling.
Phase runConfirming(int64_t n, int64_t batchSize) {
  const std::shared_ptr<RedisPool> plain = stores.rdb;
  stores.rdb = confirming;
  const Phase p = runPipeline(n, batchSize);
  stores.rdb = plain;
  return p;
}

void runStore(const Store& store, const std::string& redis, int entries,
              const std::vector<int>& userCounts, const std::vector<int64_t>& concurrents,
              const std::vector<int64_t>& batchSizes, int rounds, bool lease) {
  if (Error e = MongoHandle::dial(store.uri, &stores.mdb); !e.ok()) {
    std::fprintf(stderr, "%s: mongo dial: %s\n", store.name.c_str(), e.message().c_str());
    return;
  }
  stores.ll = stores.mdb->collection(kDb, collectionName(settings.month));
  std::unique_ptr<test::MongoClient> audit;
  if (store.stores) audit = std::make_unique<test::MongoClient>(store.uri);
  for (int64_t c : concurrents) {
    for (int users : userCounts) {
      const double total = static_cast<double>(users) * entries;
      // Per batch size, the best pipeline and ceiling phases.
      std::vector<Phase> pipe(batchSizes.size()), ceil(batchSizes.size());
      // One phase on freshly seeded users.
      const auto phase = [&](bool pipeline, int64_t batchSize) {
        if (audit) audit->drop(kDb);
        seed(redis, users, entries);
        Phase p;
        if (confirming) {
          p = pipeline ? runPipeline(c, batchSize) : runConfirming(c, batchSize);
        } else if (lease) {
          settings.lease = pipeline ? Duration::zero() : kBenchLease;
          p = runPipeline(c, batchSize);
          settings.lease = Duration::zero();
        } else {
          p = pipeline ? runPipeline(c, batchSize) : runCeiling(c, batchSize);
        }
        if ((pipeline || lease || confirming) && lastRun->count.snapshot().rem != users * entries) {
          std::fprintf(stderr, "pipeline moved %lld of %d entries\n",
                       static_cast<long long>(lastRun->count.snapshot().rem), users * entries);
        }
        return p;
      };
      // Every phase in turn; the order reverses from round to round, so that
      // none always meets a store that has just started or just had its
      // database dropped, nor always follows the same other phase.
      std::vector<std::pair<size_t, bool>> order;
      for (size_t b = 0; b < batchSizes.size(); ++b) {
        order.emplace_back(b, true);
        order.emplace_back(b, false);
      }
      for (int round = 0; round < rounds; ++round) {
        for (const auto& [b, pipeline] : order) {
          const Phase p = phase(pipeline, batchSizes[b]);
          Phase& best = pipeline ? pipe[b] : ceil[b];
          // The peak is the lowest of the rounds: what a phase finds already
          // resident from the phases before it (freed, but kept by the
          // allocator) counts in its peak, and differs with the order.
          const long rss = best.seconds == 0 ? p.rssKb : std::min(best.rssKb, p.rssKb);
          if (best.seconds == 0 || p.seconds < best.seconds) best = p;
          best.rssKb = rss;
        }
        std::reverse(order.begin(), order.end());
      }
      for (size_t b = 0; b < batchSizes.size(); ++b) {
        const double pipeRate = total / pipe[b].seconds;
        const double ceilRate = total / ceil[b].seconds;
        const double baseRate = total / pipe[0].seconds;
        std::printf(
            "%-10s %-3lld %-6d %-7.0f %-4lld %10.0f %10.0f %6.2f %11.4f %11.4f %11ld %9.0f %9.0f "
            "%7.2f %7.2f %8s %8s %8s %8s\n",
            store.name.c_str(), static_cast<long long>(c), users, total,
            static_cast<long long>(batchSizes[b]), pipeRate, ceilRate,
            lease || confirming ? ceilRate / pipeRate : pipeRate / ceilRate,
            pipe[b].cpu * 1000 / total, ceil[b].cpu * 1000 / total, pipe[b].rssKb,
            pipe[b].redisShare * 100, ceil[b].redisShare * 100, pipeRate / baseRate,
            pipe[b].cpu / pipe[0].cpu, perUser(pipe[b].commands, users).c_str(),
            perUser(pipe[b].bursts, users).c_str(), perUser(ceil[b].commands, users).c_str(),
            perUser(ceil[b].bursts, users).c_str());
      }
      std::fflush(stdout);
    }
  }
  if (audit) audit->drop(kDb);
  stores.mdb->close();
  stores.mdb.reset();
}

}  // namespace
}  // namespace vardek

int main(int argc, char** argv) {
  using namespace vardek;
  int entries = 10;
  bool entriesGiven = false;
  int rounds = 2;
  std::vector<int> userCounts;
  std::vector<int64_t> concurrents;
  std::vector<int64_t> batchSizes;
  std::vector<std::string> storeNames;
  bool lease = false;
  bool replica = false;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "lease") {
      lease = true;
    } else if (a == "once") {
      settings.once = true;
    } else if (a == "replica") {
      replica = true;
    } else if (a == "tls") {
      tls = true;
    } else if (a[0] == 'c') {
      concurrents.push_back(std::atoll(a.c_str() + 1));
    } else if (a[0] == 'b') {
      batchSizes.push_back(std::max(1LL, std::atoll(a.c_str() + 1)));
    } else if (a[0] == 'd') {
      delayUs = std::max(0LL, std::atoll(a.c_str() + 1));
    } else if (a[0] == 'r') {
      rounds = std::max(1, std::atoi(a.c_str() + 1));
    } else if (a == "sqlite" || a == "postgresql" || a == "sink") {
      storeNames.push_back(a);
    } else if (!entriesGiven) {
      entries = std::atoi(a.c_str());
      entriesGiven = true;
    } else {
      userCounts.push_back(std::atoi(a.c_str()));
    }
  }
  if (userCounts.empty()) userCounts = {1000, 10000};
  if (concurrents.empty()) concurrents = {1, 4, 16, 64};
  if (batchSizes.empty()) batchSizes = {1, 10, 100};
  if (storeNames.empty()) storeNames = {"sqlite", "postgresql", "sink"};
  if ((replica || tls) && (lease || delayUs >= 0 || (replica && tls))) {
    std::fprintf(stderr, "replica and tls go with none of lease, dN and each other\n");
    return 2;
  }

  int devnull = open("/dev/null", O_WRONLY);
  setLogFd(devnull);  // the producers' end-of-set lines

  test::ignoreBrokenPipes();  // as the run driver does
  std::unique_ptr<test::RedisServer> single;
  std::unique_ptr<test::Certificates> certs;
  const int tlsPort = tls ? test::freePort() : 0;
  if (tls) certs = std::make_unique<test::Certificates>();
  std::unique_ptr<test::SentinelGroup> group;
  std::string masterAddress;
  if (replica) {
    group = std::make_unique<test::SentinelGroup>(test::SentinelSetup{1, 1, "", {}});
    masterAddress = group->master();
  } else if (tls) {
    single = std::make_unique<test::RedisServer>(
        std::vector<std::string>{"--tls-port", std::to_string(tlsPort), "--tls-cert-file",
                                 certs->serverCert(), "--tls-key-file", certs->serverKey(),
                                 "--tls-ca-cert-file", certs->ca(), "--tls-auth-clients", "no"});
    masterAddress = single->address();
  } else {
    single = std::make_unique<test::RedisServer>();
    masterAddress = single->address();
  }
  test::RedisServer& redis = replica ? group->server(masterAddress) : *single;
  redisPid = redis.pid();
  settings.month = monthKey(nowTime());
  statsConn = redisConnect("127.0.0.1", redis.port());
  std::string redisAddress = redis.address();
  if (delayUs >= 0) {
    redisProxy =
        std::make_unique<test::DelayProxy>(redis.port(), std::chrono::microseconds(delayUs));
    redisAddress = redisProxy->address();
    std::printf("delay: %lld us each way in front of Redis and the store\n", delayUs);
  }
  stores.rdb = std::make_shared<RedisPool>(redisAddress);
  if (replica) confirming = std::make_shared<RedisPool>(group->address());
  if (tls) {
    confirming = std::make_shared<RedisPool>("rediss://localhost:" + std::to_string(tlsPort) +
                                             "?tlsCAFile=" + certs->ca());
  }

  if (lease) {
    // The sink answers at once; the counts at the server do not depend on it.
    Sink sink;
    if (Error e = MongoHandle::dial(sink.uri(), &stores.mdb); !e.ok()) {
      std::fprintf(stderr, "count: mongo dial: %s\n", e.message().c_str());
      return 1;
    }
    stores.ll = stores.mdb->collection(kDb, collectionName(settings.month));
    const int64_t batchBefore = settings.batchSize;
    settings.batchSize = batchSizes[0];
    std::printf("%-8s %12s %12s %12s  (per user, %d entries, B %lld, at the server)\n", "mode",
                "client_cmds", "script_cmds", "round_trips", entries,
                static_cast<long long>(batchSizes[0]));
    for (const Duration l : {Duration::zero(), kBenchLease}) {
      const Counted n = countAtServer(redis.address(), 200, entries, l);
      std::printf("%-8s %12.2f %12.2f %12.2f\n", l == Duration::zero() ? "no-lease" : "lease",
                  n.clientCommands, n.scriptCommands, n.reads);
    }
    settings.batchSize = batchBefore;
    stores.mdb->close();
    stores.mdb.reset();
  }
  // The headings of the columns of the phase beside the pipeline.
  const std::string mode = replica ? "wait_" : tls ? "tls_" : lease ? "lease_" : "ceil_";
  const std::string ratio = replica ? "w/p" : tls ? "t/p" : lease ? "l/p" : "ratio";
  const std::string rate = mode + "e/s", cpu = mode + "cpu/1k", share = mode + "redis%",
                    cmds = mode + "cmd", trips = mode + "rt";
  std::printf(
      "%-10s %-3s %-6s %-7s %-4s %10s %10s %6s %11s %11s %11s %9s %9s %7s %7s %8s %8s %8s %8s\n",
      "store", "C", "U", "entries", "B", "pipe_e/s", rate.c_str(), ratio.c_str(), "pipe_cpu/1k",
      cpu.c_str(), "pipe_rss_kb", "redis_cpu%", share.c_str(), "e/s_vs1", "cpu_vs1", "pipe_cmd",
      "pipe_rt", cmds.c_str(), trips.c_str());
  for (const std::string& name : storeNames) {
    if (name == "sink") {
      Sink sink;
      std::unique_ptr<test::DelayProxy> proxy;
      runStore({name, storeUri(sink.port(), &proxy), false}, masterAddress, entries, userCounts,
               concurrents, batchSizes, rounds, lease);
    } else {
      test::MongoServer mongo(name == "sqlite" ? test::MongoBackend::SQLite
                                               : test::MongoBackend::PostgreSQL);
      std::unique_ptr<test::DelayProxy> proxy;
      runStore({name, storeUri(mongo.port(), &proxy), true}, masterAddress, entries, userCounts,
               concurrents, batchSizes, rounds, lease);
    }
  }
  stores.rdb->close();
  if (confirming) confirming->close();
  redisFree(statsConn);
  return 0;
}
