// Cluster benchmark: the built program (vardek, as a child process, as an
// operator runs it) moves U users with E entries each from Redis to the
// acknowledging MongoDB sink, once against one redis-server and once
// against a Redis Cluster of three masters with one replica each, at each
// Concurrent C, -b B; the two modes take turns in the same run, in one
// order in even rounds and the other in odd ones, and the best round of
// each counts.
//
// Printed per (C, mode): entries per second (the run's wall time, from its
// start to its exit), and the Redis CPU per entry in microseconds (utime +
// stime from /proc of each redis-server): of the one server, or of the
// busiest master and of all six nodes together (replication included);
// then per C the ratios of the cluster to the one server measured side by
// side: entries/s, and the busiest master's CPU per entry.
//
// Usage: bench_cluster [E] [U] [cN...] [bN] [rN] (defaults: E 10, U 20000,
// C 16 64, B 10, 3 rounds).
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stores/redis.h"
#include "support/cluster.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

// CPU seconds that a process has used so far.
double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // After the name: state and ten more fields, then utime and stime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The acknowledging sink as a child process.
class Sink {
 public:
  Sink() : port_(test::freePort()), dir_(test::makeServerDir("vardek-sink")) {
    pid_ = test::spawnServer({VARDEK_MONGO_SINK, std::to_string(port_)}, dir_ + "/sink.log");
  }
  ~Sink() {
    test::stopServer(&pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
  int pid_ = -1;
};

// Seeds the users through a pool of the address (which routes on a cluster),
// every data node flushed first.
void seed(const std::string& address, const std::vector<std::string>& flushNodes, int users,
          int entries) {
  for (const std::string& n : flushNodes) test::RedisClient(n).cmd({"FLUSHALL"});
  RedisPool pool(address);
  auto conn = pool.borrow();
  const auto now = static_cast<long long>(std::time(nullptr));
  constexpr int kBatch = 500;
  for (int from = 0; from < users; from += kBatch) {
    const int to = std::min(users, from + kBatch);
    for (int u = from; u < to; ++u) {
      const std::string user = "user" + std::to_string(u);
      std::vector<std::string> args = {"rpush", user, "HEAD"};
      for (int e = 0; e < entries; ++e) {
        args.push_back("imap:" + std::to_string(now - e) + ":10.0." + std::to_string(e % 250) +
                       ".1");
      }
      (void)conn->queue(args);
      (void)conn->queue({"sadd", "llindex", user});
    }
    (void)conn->flush();
    if (Error e = conn->discardReplies(); !e.ok()) {
      std::fprintf(stderr, "seed: %s\n", e.message().c_str());
      std::exit(1);
    }
  }
}

struct Figures {
  double seconds = 0;
  double busiest = 0;           // CPU seconds of the busiest data server
  double all = 0;               // of every node
  std::vector<double> servers;  // of each data server, in the order given
};

// One run of the program; the CPU of each pid over it.
Figures runOnce(const std::string& address, const std::string& sink,
                const std::vector<int>& masters, const std::vector<int>& all, int64_t c,
                int64_t b) {
  test::Home home;
  std::map<int, double> before;
  for (int pid : all) before[pid] = processCpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  const test::Result r =
      test::run(home.command({"-r", address, "-m", sink, "-d", "bench", "-H", "bench", "-c",
                              std::to_string(c), "-b", std::to_string(b)}));
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0)
    std::fprintf(stderr, "run ended %d: %s%s\n", r.status, r.out.c_str(), r.err.c_str());
  for (int pid : all) {
    const double used = processCpuSeconds(pid) - before[pid];
    f.all += used;
    if (std::find(masters.begin(), masters.end(), pid) != masters.end()) {
      f.busiest = std::max(f.busiest, used);
    }
  }
  for (int pid : masters) f.servers.push_back(processCpuSeconds(pid) - before[pid]);
  return f;
}

}  // namespace
}  // namespace vardek

int main(int argc, char** argv) {
  using namespace vardek;
  int entries = 10;
  int users = 20000;
  int given = 0;
  std::vector<int64_t> concurrents;
  int64_t batch = 10;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a[0] == 'c') {
      concurrents.push_back(std::atoll(a.c_str() + 1));
    } else if (a[0] == 'b') {
      batch = std::max(1LL, std::atoll(a.c_str() + 1));
    } else if (a[0] == 'r') {
      rounds = std::max(1, std::atoi(a.c_str() + 1));
    } else {
      (given++ == 0 ? entries : users) = std::atoi(a.c_str());
    }
  }
  if (concurrents.empty()) concurrents = {16, 64};
  test::ignoreBrokenPipes();
  test::RedisServer single;
  test::RedisClusterServers cluster;
  Sink sink;

  std::vector<int> clusterPids, masterPids;
  std::vector<std::string> clusterNodes;
  for (int i = 0; i < cluster.size(); ++i) {
    clusterPids.push_back(cluster.node(i).pid());
    clusterNodes.push_back(cluster.node(i).address());
  }
  // llindex's master first.
  {
    test::ClusterClient c(cluster);
    const std::string index = c.sourceOf(c.slotOf("llindex"));
    masterPids.push_back(cluster.node(cluster.indexOf(index)).pid());
    for (const std::string& m : cluster.masters()) {
      if (m != index) masterPids.push_back(cluster.node(cluster.indexOf(m)).pid());
    }
  }
  const double total = static_cast<double>(users) * entries;
  std::printf("%d users x %d entries, -b %lld, best of %d rounds\n", users, entries,
              static_cast<long long>(batch), rounds);
  std::printf("%-4s %-8s %10s %14s %14s  %s\n", "C", "redis", "e/s", "busiest_us/e",
              "all_nodes_us/e", "each_master_us/e (llindex's first)");
  for (int64_t c : concurrents) {
    Figures best[2];
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool onCluster = (k == 0) == (round % 2 == 0);
        if (onCluster) {
          seed(cluster.address("", 0), clusterNodes, users, entries);
        } else {
          seed(single.address(), {single.address()}, users, entries);
        }
        const Figures f =
            onCluster
                ? runOnce(cluster.address(), sink.uri(), masterPids, clusterPids, c, batch)
                : runOnce(single.address(), sink.uri(), {single.pid()}, {single.pid()}, c, batch);
        Figures& b = best[onCluster ? 1 : 0];
        if (b.seconds == 0 || f.seconds < b.seconds) b = f;
      }
    }
    for (int k = 0; k < 2; ++k) {
      std::string each;
      for (double s : best[k].servers) each += std::to_string(s * 1e6 / total).substr(0, 5) + " ";
      std::printf("%-4lld %-8s %10.0f %14.3f %14.3f  %s\n", static_cast<long long>(c),
                  k == 0 ? "single" : "cluster", total / best[k].seconds,
                  best[k].busiest * 1e6 / total, best[k].all * 1e6 / total,
                  k == 0 ? "" : each.c_str());
    }
    std::printf("%-4lld cluster/single: e/s %.2f, busiest master's CPU per entry %.2f\n",
                static_cast<long long>(c), best[0].seconds / best[1].seconds,
                best[1].busiest / best[0].busiest);
    std::fflush(stdout);
  }
  return 0;
}
