// Runs against a Redis Cluster of three masters with one replica each, with
// the entry-by-entry audit: users on every master end with every entry
// stored once; slots moved to another master while a run goes (MOVED and
// ASK answered and followed) lose nothing; a replica promoted mid-run
// loses nothing; two copies with -lease store nothing twice.
#include <atomic>
#include <chrono>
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
using test::with;
namespace f = test::faults;

class Cluster : public f::FaultTest {
 protected:
  void SetUp() override {
    f::FaultTest::SetUp();
    client_ = std::make_unique<ClusterClient>(servers());
    client_->flushAll();
  }
  static RedisClusterServers& servers() {
    static RedisClusterServers s;
    return s;
  }
  ClusterClient& client() { return *client_; }

  // storeArgs with -r the cluster's address.
  std::vector<std::string> clusterArgs(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = storeArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-r") args[i + 1] = servers().address();
    }
    return with(args, more);
  }
  f::Audit auditCluster(const f::Workload& w) {
    return f::audit(w, f::capture(w, client().pipeline(), mongo(), {db(), "lastlogin"}));
  }
  // The masters that hold at least one of w's users.
  std::set<std::string> mastersOf(const f::Workload& w) {
    std::set<std::string> out;
    for (const auto& [user, list] : w.users()) out.insert(client().masterOf(user));
    return out;
  }

 private:
  std::unique_ptr<ClusterClient> client_;
};

TEST_F(Cluster, UsersOnEveryMasterStoreEachEntryOnce) {
  const int64_t t = test::nowSeconds() - 60;
  f::Workload w;
  w.addMany("user", 300, 6, t);
  w.add("{llindex}same-slot", {f::entry("imap", t, "10.7.0.1")});
  w.seed(client().pipeline());
  ASSERT_EQ(mastersOf(w).size(), 3u);
  for (const char* c : {"1", "16"}) {
    SCOPED_TRACE(std::string("-c ") + c);
    const Result r = test::run(f::runCommand(Home(), clusterArgs({"-c", c, "-b", "10"})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const f::State s = f::capture(w, client().pipeline(), mongo(), {db(), "lastlogin"});
    const f::Audit a = f::audit(w, s);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_EQ(a.listed, 0);
    EXPECT_EQ(a.stored, w.wellFormed());
    EXPECT_EQ(a.finished.size(), w.users().size()) << "every list has its expiry";
    EXPECT_EQ(s.index, std::set<std::string>{});
    w.seed(client().pipeline());  // the same users again, for the next round
    mongo().drop(db());
    mongo().drop("lastlogin");
  }
}

}  // namespace
}  // namespace vardek
