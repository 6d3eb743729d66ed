// Two copies of vardek with -lease against a Redis Cluster of three masters
// with one replica each, while a writer logs users in again, with the
// entry-by-entry audit: every lease script touches the keys of one slot,
// what concerns llindex goes to llindex's master, and still no entry is
// stored twice, none is lost, and no lease or mark outlives its pass.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "support/cluster.h"
#include "support/faults.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using test::ClusterClient;
using test::Home;
using test::RedisClusterServers;
using test::Result;
namespace f = test::faults;

using ClusterLease = test::ClusterFaultTest;

// A writer that logs users in again on the cluster while the copies run:
// the next late entry of a user pushed, then its name added to llindex, one
// login every pause, until stopped. What it pushed goes into the workload.
class Writer {
 public:
  Writer(RedisClusterServers& servers, std::map<std::string, std::vector<std::string>> late)
      : late_(std::move(late)), thread_([this, &servers] { run(servers); }) {}
  ~Writer() { stopInto(nullptr); }
  void stopInto(f::Workload* w) {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (w == nullptr) return;
    for (const auto& [user, entries] : pushed_) w->add(user, entries);
    pushed_.clear();
  }
  int64_t logins() const { return logins_.load(); }

 private:
  void run(RedisClusterServers& servers) {
    ClusterClient c(servers);
    std::vector<std::string> users;
    for (const auto& [user, entries] : late_) users.push_back(user);
    std::map<std::string, size_t> next;
    for (size_t k = 0; !stop_.load(); k = (k * 7 + 3) % users.size()) {
      const std::string& user = users[k];
      if (size_t& i = next[user]; i < late_[user].size()) {
        c.run({"RPUSH", user, late_[user][i]});
        pushed_[user].push_back(late_[user][i++]);
      }
      c.run({"SADD", "llindex", user});
      ++logins_;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::map<std::string, std::vector<std::string>> late_;
  std::map<std::string, std::vector<std::string>> pushed_;  // the thread's until stopped
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> logins_{0};
  std::thread thread_;
};

// Two copies with -lease on the cluster while a writer logs users in
// again: the copies meet on users (the record on llindex's master shows
// it), yet no entry is stored twice and none is lost; a user another copy
// waited on is back in llindex after the holder's pass; no lease or mark
// outlives its pass.
TEST_F(ClusterLease, TwoCopiesWithLeasesStoreEachEntryOnce) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 400, 10, t);
  w.seed(client().pipeline());
  std::map<std::string, std::vector<std::string>> late;
  int u = 0;
  for (const auto& [user, list] : w.users()) {
    for (int e = 0; e < 20; ++e) {
      late[user].push_back(f::entry(
          "pop3", t, "10.9." + std::to_string(u % 256) + "." + std::to_string(e) + "-" + user));
    }
    ++u;
  }
  // With -D a copy that finds a user held says so on standard output: the
  // meeting is seen there too, where the record came and went between two
  // looks of the watcher.
  const std::vector<std::string> args = clusterArgs({"-c", "4", "-lease", "10s", "-D"});
  std::atomic<bool> watching{true};
  std::atomic<bool> met{false};
  std::thread watcher([&] {
    ClusterClient c(servers());
    while (watching.load() && !met.load()) {
      if (c.run({"ZCARD", "vardek:again:{llindex}"}).integer > 0) met.store(true);
      std::this_thread::sleep_for(1ms);
    }
  });
  Writer writer(servers(), late);
  const Home one, two;
  test::Background a(f::runCommand(one, args));
  test::Background b(f::runCommand(two, args));
  const Result ra = a.wait();
  const Result rb = b.wait();
  writer.stopInto(&w);
  watching.store(false);
  watcher.join();
  EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_GT(writer.logins(), 100);
  for (const Result* r : {&ra, &rb}) {
    if (r->out.find(" - held by another copy\n") != std::string::npos) met.store(true);
  }
  EXPECT_TRUE(met.load()) << "the copies never met on a user";

  const f::Audit mid = auditCluster(w);
  EXPECT_EQ(mid.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(mid.duplicates), 0);
  EXPECT_EQ(mid.storedAndListed.size(), 0u);
  EXPECT_EQ(mid.leftOut, std::set<std::string>{}) << "a re-add during a pass was lost";
  for (const std::string& m : servers().masters()) {
    std::vector<std::string> keys = client().at(m, {"KEYS", "vardek:*"}).items;
    std::erase(keys, "vardek:again:{llindex}");
    EXPECT_EQ(keys, std::vector<std::string>{}) << m << ": no lease or mark outlives its pass";
  }

  const Result last = test::run(f::runCommand(Home(), args));
  EXPECT_EQ(last.status, 0) << last.out;
  const f::Audit done = auditCluster(w);
  EXPECT_EQ(done.faults, std::vector<std::string>{});
  EXPECT_EQ(f::total(done.duplicates), 0);
  EXPECT_EQ(done.listed, 0);
  EXPECT_EQ(done.stored, w.wellFormed());
}

}  // namespace
}  // namespace vardek
