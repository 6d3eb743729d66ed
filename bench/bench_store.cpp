// Store benchmark: the ceiling of the MongoDB side alone. C threads insert N
// documents of the stored form, one acknowledged insert each, through one
// MongoHandle into a FerretDB that the benchmark starts itself.
//
// Usage: bench_store [N] [C...]   (defaults: N 10000, C 1 4 16)
// Each C first warms up (every thread opens its connection), then inserts N
// documents split evenly over its threads into a fresh collection. Prints one
// line per C: inserts, seconds, and inserts per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "stores/mongo.h"
#include "support/servers.h"

namespace {

using vardek::Collection;
using vardek::Error;
using vardek::MongoHandle;
using vardek::MongoLogin;

// Runs threads × each inserts; gives the wall time in seconds and counts failures.
double insertAll(MongoHandle& h, const Collection& c, int threads, int each,
                 std::atomic<int>* failures) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      MongoLogin m{
          "", "imap", "192.0.2.17", vardek::TimePoint(std::chrono::seconds(1489579200)), {}};
      for (int i = 0; i < each; ++i) {
        m.User = "user" + std::to_string(t) + "." + std::to_string(i) + "@example.org";
        m.Insert = vardek::nowTime();
        if (!h.insert(c, m).ok()) ++*failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::vector<int> concurrency;
  for (int i = 2; i < argc; ++i) concurrency.push_back(std::atoi(argv[i]));
  if (concurrency.empty()) concurrency = {1, 4, 16};
  if (n <= 0) {
    std::fprintf(stderr, "usage: bench_store [N] [C...]\n");
    return 2;
  }

  vardek::test::MongoServer server;
  std::shared_ptr<MongoHandle> h;
  if (Error e = MongoHandle::dial(server.uri(), &h); !e.ok()) {
    std::fprintf(stderr, "bench_store: dial: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("store ceiling: FerretDB (SQLite) on %s, %d inserts per C\n", server.uri().c_str(),
              n);
  for (int c : concurrency) {
    if (c <= 0) continue;
    std::atomic<int> failures{0};
    insertAll(*h, h->collection("bench", "warmup_" + std::to_string(c)), c, 20, &failures);
    const int each = n / c;
    double seconds = insertAll(*h, h->collection("bench", "lastlogin_c" + std::to_string(c)), c,
                               each, &failures);
    const int total = each * c;
    std::printf(
        "store C=%-3d %7d inserts %7.2f s %9.0f inserts/s%s\n", c, total, seconds, total / seconds,
        failures.load() != 0 ? (" (" + std::to_string(failures.load()) + " failed)").c_str() : "");
    std::fflush(stdout);
  }
  h->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // The server fixture reports a server that does not start this way.
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
}
