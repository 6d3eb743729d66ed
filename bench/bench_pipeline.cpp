// Pipeline benchmark: U users with E login entries each are seeded in Redis
// (pipelined RPUSH) and moved to MongoDB by the workers with Concurrent C.
// Beside it, in the same run and against the same servers, the store ceiling:
// C threads doing the very same store work per user (spop, lrange, one
// acknowledged insert per entry, the lrems and the expire in one flush) with no
// hand-offs between them. The pipeline should reach at least 0.9 of the
// ceiling at every C, and its peak memory should not grow with U.
//
// Usage: bench_pipeline [E] [U...] [cN...]   (defaults: E 5, U 400 1600, C 1 4 16)
// Each (C, U) runs two alternating rounds of both; the best of each counts.
// Prints one line per (C, U): entries per second of the pipeline and of the
// ceiling, their ratio, CPU seconds per 1000 entries of each, and the peak
// resident memory of the pipeline phase.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/timefmt.h"
#include "control/options.h"
#include "pipeline/consumer.h"
#include "pipeline/counter.h"
#include "pipeline/login.h"
#include "pipeline/producer.h"
#include "pipeline/remover.h"
#include "pipeline/slots.h"
#include "pipeline/waitgroup.h"
#include "stores/dbs.h"
#include "support/servers.h"

namespace vardek {
namespace {

constexpr const char* kDb = "bench";

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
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

void runPipeline(int64_t n) {
  opts.Concurrent = n;
  count.init(n);
  resetSlots();
  createSlots(n);
  std::shared_ptr<Slots> s = slots();
  std::vector<std::thread> workers;
  for (int64_t i = 0; i < n; ++i) {
    workers.emplace_back(producer, i);
    workers.emplace_back(consumer, i);
    workers.emplace_back(remover, i);
  }
  for (int64_t i = 0; i < n; ++i) s->done[i].recv();
  wg.wait();
  for (int64_t i = 0; i < n; ++i) {
    s->consume[i].close();
    s->remove[i].close();
  }
  for (auto& w : workers) w.join();
}

// The same store work per user, by n threads, without the hand-offs.
void runCeiling(int64_t n) {
  const std::string ttl =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.RedisTTL).count());
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < n; ++i) {
    threads.emplace_back([&ttl] {
      std::unique_ptr<RedisConn> conn = dbs.rdb->borrow();
      for (;;) {
        std::string user;
        if (replyText(conn->command({"spop", "llindex"}), &user)) break;
        std::vector<std::string> logins;
        replyList(conn->command({"lrange", user, "1", "-1"}), &logins);
        for (const std::string& e : logins) {
          const LoginOutcome o = parseLogin(user, e, opts.Month);
          if (o.kind == LoginOutcome::Kind::Document) dbs.mdb->insert(dbs.ll, o.doc);
          conn->queue({"lrem", user, "1", e});
        }
        conn->queue({"expire", user, ttl});
        conn->flush();
        conn->discardReplies();
      }
      conn->release();
    });
  }
  for (auto& t : threads) t.join();
}

struct Phase {
  double seconds = 0;
  double cpu = 0;
  long rssKb = 0;
};

template <typename F>
Phase measure(F&& f) {
  resetPeak();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  Phase p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.cpu = cpuSeconds() - cpu0;
  p.rssKb = maxRssKb();
  return p;
}

}  // namespace
}  // namespace vardek

int main(int argc, char** argv) {
  using namespace vardek;
  const int entries = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> userCounts;
  std::vector<int64_t> concurrents;
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] == 'c') {
      concurrents.push_back(std::atoll(argv[i] + 1));
    } else {
      userCounts.push_back(std::atoi(argv[i]));
    }
  }
  if (userCounts.empty()) userCounts = {400, 1600};
  if (concurrents.empty()) concurrents = {1, 4, 16};

  int devnull = open("/dev/null", O_WRONLY);
  setLogFd(devnull);  // the producers' end-of-set lines

  test::RedisServer redis;
  test::MongoServer mongo;
  test::MongoClient audit(mongo.uri());
  if (Error e = MongoHandle::dial(mongo.uri(), &dbs.mdb)) {
    std::fprintf(stderr, "mongo dial: %s\n", e.message().c_str());
    return 1;
  }
  opts = Options{};
  opts.Month = monthKey(nowTime());
  dbs.ll = dbs.mdb->collection(kDb, collectionName(opts.Month));
  dbs.rdb = std::make_shared<RedisPool>(redis.address());

  std::printf("%-3s %-6s %-8s %12s %12s %6s %14s %14s %12s\n", "C", "U", "entries", "pipe_e/s",
              "ceil_e/s", "ratio", "pipe_cpu/1k", "ceil_cpu/1k", "pipe_rss_kb");
  for (int64_t c : concurrents) {
    for (int users : userCounts) {
      const double total = static_cast<double>(users) * entries;
      // Alternating rounds, best of each, so server warm-up and noise hit
      // both sides alike.
      Phase pipe, ceil;
      for (int round = 0; round < 2; ++round) {
        audit.drop(kDb);
        seed(redis.address(), users, entries);
        const Phase p = measure([c] { runPipeline(c); });
        if (count.GetRem() != users * entries) {
          std::fprintf(stderr, "pipeline moved %lld of %d entries\n",
                       static_cast<long long>(count.GetRem()), users * entries);
        }
        if (round == 0 || p.seconds < pipe.seconds) pipe = p;
        audit.drop(kDb);
        seed(redis.address(), users, entries);
        const Phase q = measure([c] { runCeiling(c); });
        if (round == 0 || q.seconds < ceil.seconds) ceil = q;
      }
      const double pipeRate = total / pipe.seconds;
      const double ceilRate = total / ceil.seconds;
      std::printf("%-3lld %-6d %-8.0f %12.0f %12.0f %6.2f %14.4f %14.4f %12ld\n",
                  static_cast<long long>(c), users, total, pipeRate, ceilRate, pipeRate / ceilRate,
                  pipe.cpu * 1000 / total, ceil.cpu * 1000 / total, pipe.rssKb);
      std::fflush(stdout);
    }
  }
  dbs.rdb->close();
  dbs.mdb->close();
  return 0;
}
