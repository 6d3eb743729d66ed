// Long lists: the peak resident memory of a whole vardek run (the binary
// itself, as a child process) that archives N entries in the lists of U
// users, against the acknowledging sink or FerretDB on SQLite. The peak is
// the child's ru_maxrss from wait4, so nothing of the benchmark's own
// seeding counts in it. Given more binaries, each runs on the same seeded
// lists in turn, one after the other, round after round: an old build beside
// the new one.
//
// An entry is an ordinary one ("imap:<time>:<address>") unless sS asks for
// entries of S bytes: then padding after a fourth field, which the entry
// rules ignore, makes it up (or, with "wide", the address itself is padded,
// so that the documents are as large as the entries).
//
// Arguments: bench_longlist [N] [uU] [sS] [wide] [cC] [bB] [rR] [once]
// [sink|sqlite] [binary...] (defaults 1000000 entries, 1 user, ordinary
// entries, -c 1, -b 1, 1 round, without -once, the sink, this build's
// vardek). The peak of 1,000 entries of 100 kB at -c 4 over 8 users:
// bench_longlist 1000 u8 s100000 c4 b100 r3 old/vardek build/vardek.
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

// What the lists hold.
struct Lists {
  int64_t entries = 1'000'000;  // in all
  int64_t users = 1;
  int64_t entryBytes = 0;  // 0: ordinary entries
  bool wide = false;       // the padding in the address
};

std::string userName(const Lists& l, int64_t u) {
  return l.users == 1 ? "long" : "long" + std::to_string(u);
}

// Entry i of the lists: a distinct address, padded to l.entryBytes.
std::string entryText(const Lists& l, long now, int64_t i) {
  std::string e = "imap:" + std::to_string(now) + ":10." + std::to_string(i / 65536) + "." +
                  std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  if (l.entryBytes <= 0) return e;
  if (!l.wide) e += ":";
  const auto size = static_cast<size_t>(l.entryBytes);
  if (e.size() < size) e.append(size - e.size(), 'x');
  return e;
}

// The lists "long" (or "long0"...): each its head, then its share of the
// entries, pushed in commands of up to 1,000 entries or 8 MiB; the users in
// llindex.
void seed(const std::string& address, const Lists& l) {
  const size_t colon = address.rfind(':');
  redisContext* c =
      redisConnect(address.substr(0, colon).c_str(), std::atoi(address.c_str() + colon + 1));
  const long now = static_cast<long>(std::time(nullptr)) - 60;
  freeReplyObject(redisCommand(c, "FLUSHALL"));
  int pending = 0;
  auto send = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    for (++pending; pending >= 100; --pending) {
      void* r = nullptr;
      redisGetReply(c, &r);
      freeReplyObject(r);
    }
  };
  int64_t next = 0;
  for (int64_t u = 0; u < l.users; ++u) {
    const std::string user = userName(l, u);
    send({"RPUSH", user, "HEAD"});
    const int64_t last = l.entries * (u + 1) / l.users;
    while (next < last) {
      std::vector<std::string> args = {"RPUSH", user};
      size_t bytes = 0;
      for (int k = 0; k < 1000 && next < last && bytes < (8u << 20); ++k, ++next) {
        args.push_back(entryText(l, now, next));
        bytes += args.back().size();
      }
      send(args);
    }
    send({"SADD", "llindex", user});
  }
  for (; pending > 0; --pending) {
    void* r = nullptr;
    redisGetReply(c, &r);
    freeReplyObject(r);
  }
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

// The benchmark's arguments.
struct Args {
  Lists lists;
  int64_t concurrent = 1;
  int64_t batch = 1;
  int rounds = 1;
  bool sqlite = false;
  bool once = false;
  std::vector<std::string> binaries;
};

// The number after a one-letter option ("b100"), or -1 when a is not one.
int64_t numberAfter(const std::string& a, char letter) {
  if (a.size() < 2 || a[0] != letter || !std::isdigit(static_cast<unsigned char>(a[1]))) return -1;
  return std::atoll(a.c_str() + 1);
}

Args parseArgs(int argc, char** argv) {
  Args o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "once" || a == "wide") {
      (a == "once" ? o.once : o.lists.wide) = true;
    } else if (a == "sink" || a == "sqlite") {
      o.sqlite = a == "sqlite";
    } else if (numberAfter(a, 'b') >= 0) {
      o.batch = numberAfter(a, 'b');
    } else if (numberAfter(a, 'c') >= 0) {
      o.concurrent = numberAfter(a, 'c');
    } else if (numberAfter(a, 'u') > 0) {
      o.lists.users = numberAfter(a, 'u');
    } else if (numberAfter(a, 's') >= 0) {
      o.lists.entryBytes = numberAfter(a, 's');
    } else if (numberAfter(a, 'r') >= 0) {
      o.rounds = static_cast<int>(numberAfter(a, 'r'));
    } else if (std::isdigit(static_cast<unsigned char>(a[0]))) {
      o.lists.entries = std::atoll(a.c_str());
    } else {
      o.binaries.push_back(a);
    }
  }
  if (o.binaries.empty()) o.binaries.push_back(VARDEK_BINARY);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Args o = parseArgs(argc, argv);
  test::RedisServer redis;
  std::unique_ptr<Sink> sink;
  std::unique_ptr<test::MongoServer> mongo;
  std::string uri;
  if (o.sqlite) {
    mongo = std::make_unique<test::MongoServer>(test::MongoBackend::SQLite);
    uri = mongo->uri();
  } else {
    sink = std::make_unique<Sink>();
    uri = sink->uri();
  }
  std::printf("%-8s %-6s %-9s %-5s %-8s %-4s %-4s %-5s %10s %12s %6s  %s\n", "store", "round",
              "entries", "users", "bytes", "C", "B", "once", "seconds", "peak_rss_kb", "status",
              "binary");
  for (int round = 0; round < o.rounds; ++round) {
    for (const std::string& binary : o.binaries) {
      if (mongo) test::MongoClient(uri).drop("longlist");
      seed(redis.address(), o.lists);
      std::vector<std::string> args = {"-r", redis.address(),
                                       "-m", uri,
                                       "-d", "longlist",
                                       "-b", std::to_string(o.batch),
                                       "-c", std::to_string(o.concurrent),
                                       "-H", "bench"};
      if (o.once) args.push_back("-once");
      const Run r = runOnce(binary, args);
      std::printf("%-8s %-6d %-9lld %-5lld %-8lld %-4lld %-4lld %-5s %10.2f %12ld %6d  %s\n",
                  o.sqlite ? "sqlite" : "sink", round, static_cast<long long>(o.lists.entries),
                  static_cast<long long>(o.lists.users), static_cast<long long>(o.lists.entryBytes),
                  static_cast<long long>(o.concurrent), static_cast<long long>(o.batch),
                  o.once ? "yes" : "no", r.seconds, r.rssKb, r.status, binary.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
