// One user with a long list: the peak resident memory of a whole vardek run
// (the binary itself, as a child process) that archives one user of N
// entries, against the acknowledging sink or FerretDB on SQLite. The peak
// is the child's ru_maxrss from wait4, so nothing of the benchmark's own
// seeding counts in it. Given more binaries, each runs on the same seeded
// list in turn, one after the other, round after round: an old build beside
// the new one.
//
// Arguments: bench_longlist [N] [bB] [rR] [once] [sink|sqlite] [binary...]
// (defaults 1000000 entries, -b 1, 1 round, without -once, the sink, this
// build's vardek).
#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "support/server_process.h"
#include "support/servers.h"

namespace {

using namespace vardek;
using bench::Sink;

// The list "long": the head, then n entries of distinct addresses, pushed
// in commands of 1,000; the user in llindex.
void seed(const std::string& address, int64_t n) {
  const size_t colon = address.rfind(':');
  redisContext* c =
      redisConnect(address.substr(0, colon).c_str(), std::atoi(address.c_str() + colon + 1));
  const long now = static_cast<long>(std::time(nullptr)) - 60;
  freeReplyObject(redisCommand(c, "DEL long"));
  freeReplyObject(redisCommand(c, "RPUSH long HEAD"));
  int pending = 0;
  for (int64_t i = 0; i < n;) {
    std::vector<std::string> args = {"RPUSH", "long"};
    for (int k = 0; k < 1000 && i < n; ++k, ++i) {
      args.push_back("imap:" + std::to_string(now) + ":10." + std::to_string(i / 65536) + "." +
                     std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (++pending == 100) {
      for (; pending > 0; --pending) {
        void* r = nullptr;
        redisGetReply(c, &r);
        freeReplyObject(r);
      }
    }
  }
  for (; pending > 0; --pending) {
    void* r = nullptr;
    redisGetReply(c, &r);
    freeReplyObject(r);
  }
  freeReplyObject(redisCommand(c, "SADD llindex long"));
  redisFree(c);
}

struct Run {
  double seconds = 0;
  long rssKb = 0;
  int status = -1;
};

// One run of binary to its end, its output to /dev/null.
Run runOnce(const std::string& binary, const std::vector<std::string>& args) {
  const std::string dir = test::makeServerDir("vardek-longlist");
  std::vector<std::string> all = {binary, "-l", dir + "/vardek.log", "-p", dir + "/vardek.pid"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.rssKb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t entries = 1'000'000;
  int64_t batch = 1;
  int rounds = 1;
  bool sqlite = false;
  bool once = false;
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "once") {
      once = true;
    } else if (a == "sink" || a == "sqlite") {
      sqlite = a == "sqlite";
    } else if (a[0] == 'b' && a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))) {
      batch = std::atoll(a.c_str() + 1);
    } else if (a[0] == 'r' && a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))) {
      rounds = std::atoi(a.c_str() + 1);
    } else if (std::isdigit(static_cast<unsigned char>(a[0]))) {
      entries = std::atoll(a.c_str());
    } else {
      binaries.push_back(a);
    }
  }
  if (binaries.empty()) binaries.push_back(VARDEK_BINARY);

  test::RedisServer redis;
  std::unique_ptr<Sink> sink;
  std::unique_ptr<test::MongoServer> mongo;
  std::string uri;
  if (sqlite) {
    mongo = std::make_unique<test::MongoServer>(test::MongoBackend::SQLite);
    uri = mongo->uri();
  } else {
    sink = std::make_unique<Sink>();
    uri = sink->uri();
  }
  std::printf("%-8s %-6s %-9s %-4s %-5s %10s %12s %6s  %s\n", "store", "round", "entries", "B",
              "once", "seconds", "peak_rss_kb", "status", "binary");
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& binary : binaries) {
      if (mongo) test::MongoClient(uri).drop("longlist");
      seed(redis.address(), entries);
      std::vector<std::string> args = {"-r", redis.address(),       "-m", uri,    "-d", "longlist",
                                       "-b", std::to_string(batch), "-H", "bench"};
      if (once) args.push_back("-once");
      const Run r = runOnce(binary, args);
      std::printf("%-8s %-6d %-9lld %-4lld %-5s %10.2f %12ld %6d  %s\n", sqlite ? "sqlite" : "sink",
                  round, static_cast<long long>(entries), static_cast<long long>(batch),
                  once ? "yes" : "no", r.seconds, r.rssKb, r.status, binary.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
