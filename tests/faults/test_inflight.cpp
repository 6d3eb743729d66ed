// A user whose name comes back into llindex while the user is in flight, as
// the writers do at every login: within one process it is never handled by
// two workers at once. A writer appends entries to a long list and adds the
// name again every few milliseconds during the run; the audit shows every
// entry stored exactly once, the entries written meanwhile included, once a
// second run has taken what the first one put back.
#include <atomic>
#include <thread>

#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kBigEntries = 2000;
constexpr int kLateEntries = 150;
constexpr int kSmallUsers = 200;

using InFlight = f::FaultTest;

TEST_F(InFlight, UserPoppedAgainIsPutBackNotHandledTwice) {
  for (int workers : {2, 8}) {
    SCOPED_TRACE("-c " + std::to_string(workers));
    reset();
    const int64_t t = test::nowSeconds() - 60;
    f::Workload w;
    // Other users keep every producer popping while the long list is in
    // flight, so the name that comes back finds a producer.
    w.addMany("small", kSmallUsers, 3, t);
    std::vector<std::string> big;
    for (int e = 0; e < kBigEntries; ++e)
      big.push_back(f::entry("imap", t, "10.1.0." + std::to_string(e)));
    w.add("big", big);
    w.seed(redisServer().address());
    std::vector<std::string> late;
    for (int e = 0; e < kLateEntries; ++e)
      late.push_back(f::entry("pop3", t, "10.2.0." + std::to_string(e)));
    w.add("big", late);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
      test::RedisClient c(redisServer().address());
      for (size_t i = 0; !stop.load(); ++i) {
        if (i < late.size()) c.cmd({"RPUSH", "big", late[i]});
        c.cmd({"SADD", "llindex", "big"});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const std::vector<std::string> args = with(storeArgs(), {"-c", std::to_string(workers)});
    Home home;
    Result r = test::run(f::runCommand(home, args));
    stop.store(true);
    writer.join();
    EXPECT_EQ(r.status, 0) << r.out;

    f::Audit first = auditNow(w);
    EXPECT_EQ(first.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(first.duplicates), 0) << f::names(f::keys(first.duplicates)).size();
    EXPECT_EQ(first.storedAndListed.size(), 0u);
    // Whatever the writer added after the last pass waits in llindex.
    EXPECT_EQ(first.leftOut, std::set<std::string>{});

    Home again;
    Result r2 = test::run(f::runCommand(again, args));
    EXPECT_EQ(r2.status, 0) << r2.out;
    f::Audit done = auditNow(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(f::total(done.duplicates), 0);
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.stored, w.wellFormed());
  }
}

}  // namespace
}  // namespace vardek
