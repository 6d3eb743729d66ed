// Cluster benchmark: the built program (vardek, as a child process, as an
// operator runs it) moves U users with E entries each from Redis to the
// acknowledging MongoDB sink at each Concurrent C, -b B, against three ways
// of serving Redis that take turns in the same run (in one order in even
// rounds, the other in odd ones; the best round of each counts):
//   single   one redis-server;
//   cluster  a Redis Cluster of three masters with one replica each, the
//            slots spread evenly by redis-cli --cluster create;
//   alone    the same, but llindex's master keeps llindex's slot only, its
//            other slots given to the two other masters: it then takes
//            every user's SPOP and nothing else.
//
// Printed per (C, mode): entries per second (the run's wall time, from its
// start to its exit), and the Redis CPU per entry in microseconds (utime +
// stime from /proc of each redis-server): of the busiest data server, of all
// nodes together (replication included), and of each master, llindex's
// first; the commands per user that llindex's server took from clients
// (idx_cmd/u); the program's own CPU per entry (its utime + stime); the
// calls per user of each command on llindex's server and the server's time
// inside each (INFO commandstats, in microseconds per user; a script's time
// includes the calls it makes, which are listed too; the rest of the
// server's CPU is the reading, parsing and answering of commands, the
// replication stream and the event loop); then per C the ratios of each cluster to the one server,
// measured side by side: entries/s, and the busiest master's CPU per entry.
//
// Usage: bench_cluster [E] [U] [cN...] [bN] [rN] (defaults: E 10, U 20000,
// C 16 64, B 10, 3 rounds). With BENCH_BASELINE naming another build of the
// program, each mode also runs that build ("<mode>@base"), taking turns with
// this one, and the ratios of each build are to its own single server.
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>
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

#include "harness.h"
#include "stores/redis.h"
#include "support/cluster.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/servers.h"
#include "support/signals.h"

namespace vardek {
namespace {

using bench::processCpuSeconds;
using bench::Sink;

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
  double busiest = 0;                         // CPU seconds of the busiest data server
  double all = 0;                             // of every node
  std::vector<double> servers;                // of each data server, in the order given
  double client = 0;                          // CPU seconds of the program
  int64_t indexCommands = 0;                  // commands llindex's server took from clients
  std::map<std::string, int64_t> indexCalls;  // ... by command, those of scripts included
  std::map<std::string, int64_t> indexUsec;   // ... the server's time inside each
};

// A command's calls and the time the server spent inside them so far.
struct CommandStat {
  int64_t calls = 0;
  int64_t usec = 0;
};

// The stats of each command a server has run so far (INFO commandstats).
std::map<std::string, CommandStat> statsByCommand(const std::string& address) {
  std::map<std::string, CommandStat> stats;
  std::istringstream info(test::RedisClient(address).cmd({"INFO", "commandstats"}));
  for (std::string line; std::getline(info, line);) {
    const size_t colon = line.find(":calls=");
    const size_t usec = line.find(",usec=");
    if (!line.starts_with("cmdstat_") || colon == std::string::npos) continue;
    CommandStat& st = stats[line.substr(8, colon - 8)];
    st.calls = std::atoll(line.c_str() + colon + 7);
    if (usec != std::string::npos) st.usec = std::atoll(line.c_str() + usec + 6);
  }
  return stats;
}

// CPU seconds of this process's children that have ended.
double childrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The commands a server has taken from its clients so far (this ask
// included).
int64_t commandsTaken(const std::string& address) {
  const std::string info = test::RedisClient(address).cmd({"INFO", "stats"});
  const std::string field = "total_commands_processed:";
  const size_t at = info.find(field);
  return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + field.size());
}

// One run of the program; the CPU of each pid over it.
Figures runOnce(const std::string& binary, const std::string& address, const std::string& sink,
                const std::vector<int>& masters, const std::vector<int>& all,
                const std::string& indexNode, int64_t c, int64_t b) {
  test::Home home(true, true, binary);
  const std::map<std::string, CommandStat> statsBefore = statsByCommand(indexNode);
  const int64_t commandsBefore = commandsTaken(indexNode);
  std::map<int, double> before;
  for (int pid : all) before[pid] = processCpuSeconds(pid);
  const double clientBefore = childrenCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const test::Result r =
      test::run(home.command({"-r", address, "-m", sink, "-d", "bench", "-H", "bench", "-c",
                              std::to_string(c), "-b", std::to_string(b)}));
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.client = childrenCpuSeconds() - clientBefore;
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
  // Less the two asks of this function.
  f.indexCommands = commandsTaken(indexNode) - commandsBefore - 1;
  for (const auto& [command, st] : statsByCommand(indexNode)) {
    const auto was = statsBefore.find(command);
    const CommandStat old = was == statsBefore.end() ? CommandStat{} : was->second;
    if (st.calls <= old.calls || command == "info") continue;
    f.indexCalls[command] = st.calls - old.calls;
    f.indexUsec[command] = st.usec - old.usec;
  }
  return f;
}

// One way of serving Redis that the runs take turns on.
struct Mode {
  std::string name;
  std::string address;             // -r
  std::vector<std::string> flush;  // the data servers, emptied before each seed
  std::vector<int> masters;        // their pids, llindex's first
  std::vector<int> all;            // every node's pid
  std::string indexNode;           // the data server of llindex
  std::string binary = test::kBinary;
};

Mode clusterMode(const std::string& name, test::RedisClusterServers& cluster) {
  Mode m{name, cluster.address(), {}, {}, {}, {}};
  for (int i = 0; i < cluster.size(); ++i) {
    m.all.push_back(cluster.node(i).pid());
    m.flush.push_back(cluster.node(i).address());
  }
  test::ClusterClient c(cluster);
  const std::string index = c.sourceOf(c.slotOf("llindex"));
  m.indexNode = index;
  m.masters.push_back(cluster.node(cluster.indexOf(index)).pid());
  for (const std::string& master : cluster.masters()) {
    if (master != index) m.masters.push_back(cluster.node(cluster.indexOf(master)).pid());
  }
  return m;
}

// Gives every slot of llindex's master but llindex's own to the two other
// masters in turn (the cluster still empty), each moved as a reshard moves
// it (IMPORTING, MIGRATING, then the new owner named), so that the new
// owners' claims win on every node; that master then serves llindex alone.
void isolateIndex(test::RedisClusterServers& cluster) {
  test::ClusterClient c(cluster);
  const int indexSlot = c.slotOf("llindex");
  const std::string index = c.sourceOf(indexSlot);
  std::vector<std::string> others;
  for (const std::string& m : cluster.masters()) {
    if (m != index) others.push_back(m);
  }
  for (int s = 0; s < 16384; ++s) {
    if (s == indexSlot || c.sourceOf(s) != index) continue;
    c.startMove(s, others[s % 2], {});
    c.endMove(s, others[s % 2]);
  }
  cluster.awaitOk();
}

// The best run of each mode at c, the modes taking turns.
std::vector<Figures> bestOf(const std::vector<Mode>& modes, const std::string& sink, int64_t c,
                            int64_t batch, int rounds, int users, int entries) {
  std::vector<Figures> best(modes.size());
  std::vector<size_t> order;
  for (size_t k = 0; k < modes.size(); ++k) order.push_back(k);
  for (int round = 0; round < rounds; ++round) {
    for (const size_t k : order) {
      seed(modes[k].address, modes[k].flush, users, entries);
      const Figures f = runOnce(modes[k].binary, modes[k].address, sink, modes[k].masters,
                                modes[k].all, modes[k].indexNode, c, batch);
      if (best[k].seconds == 0 || f.seconds < best[k].seconds) best[k] = f;
    }
    std::reverse(order.begin(), order.end());
  }
  return best;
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
  test::RedisClusterServers even;
  test::RedisClusterServers alone;
  isolateIndex(alone);
  Sink sink;
  std::vector<Mode> modes = {
      {"single",
       single.address(),
       {single.address()},
       {single.pid()},
       {single.pid()},
       single.address()},
      clusterMode("cluster", even),
      clusterMode("alone", alone),
  };
  if (const char* base = std::getenv("BENCH_BASELINE"); base != nullptr && *base != 0) {
    const size_t n = modes.size();
    for (size_t k = 0; k < n; ++k) {
      Mode m = modes[k];
      m.name += "@base";
      m.binary = base;
      modes.push_back(m);
    }
  }
  const double total = static_cast<double>(users) * entries;
  std::printf(
      "%d users x %d entries, -b %lld, best of %d rounds; alone: a cluster whose "
      "llindex's master serves llindex's slot only\n",
      users, entries, static_cast<long long>(batch), rounds);
  std::printf("%-4s %-13s %10s %14s %14s %9s %11s  %s\n", "C", "redis", "e/s", "busiest_us/e",
              "all_nodes_us/e", "idx_cmd/u", "client_us/e", "each_master_us/e (llindex's first)");
  for (int64_t c : concurrents) {
    const std::vector<Figures> best = bestOf(modes, sink.uri(), c, batch, rounds, users, entries);
    for (size_t k = 0; k < modes.size(); ++k) {
      std::string each;
      for (double s : best[k].servers) each += std::to_string(s * 1e6 / total).substr(0, 5) + " ";
      std::printf("%-4lld %-13s %10.0f %14.3f %14.3f %9.3f %11.3f  %s\n", static_cast<long long>(c),
                  modes[k].name.c_str(), total / best[k].seconds, best[k].busiest * 1e6 / total,
                  best[k].all * 1e6 / total, static_cast<double>(best[k].indexCommands) / users,
                  best[k].client * 1e6 / total, modes[k].masters.size() == 1 ? "" : each.c_str());
    }
    for (size_t k = 0; k < modes.size(); ++k) {
      std::string calls;
      for (const auto& [command, n] : best[k].indexCalls) {
        calls += fmt::format(" {} {:.3f}", command, static_cast<double>(n) / users);
      }
      std::printf("%-4lld %-13s llindex's server, calls per user:%s\n", static_cast<long long>(c),
                  modes[k].name.c_str(), calls.c_str());
      std::string usec;
      for (const auto& [command, n] : best[k].indexUsec) {
        usec += fmt::format(" {} {:.3f}", command, static_cast<double>(n) / users);
      }
      std::printf("%-4lld %-13s llindex's server, CPU us per user %.3f, inside each command:%s\n",
                  static_cast<long long>(c), modes[k].name.c_str(),
                  best[k].servers[0] * 1e6 / users, usec.c_str());
    }
    for (size_t k = 1; k < modes.size(); ++k) {
      // The single server of the same build.
      size_t s = 0;
      for (size_t j = 0; j < modes.size(); ++j) {
        if (modes[j].binary == modes[k].binary && modes[j].name.starts_with("single")) s = j;
      }
      if (s == k) continue;
      std::printf("%-4lld %s/%s: e/s %.2f, busiest master's CPU per entry %.2f\n",
                  static_cast<long long>(c), modes[k].name.c_str(), modes[s].name.c_str(),
                  best[s].seconds / best[k].seconds, best[k].busiest / best[s].busiest);
    }
    std::fflush(stdout);
  }
  return 0;
}
