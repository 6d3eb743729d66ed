// Whole runs against a store that refuses every insert (a database name
// that MongoDB would take but FerretDB does not), while the handle stays
// usable. The error limit is looked at by the consumer whose store failed,
// at once, and the stop it makes is taken before every worker's next entry
// and command: each worker index fails at most the one command it had on
// its way, so a run fails at most -E + -c x -b documents (-c x -b with -E
// 0). Nothing is lost or left out: every entry stays listed and every user
// is back in llindex.
#include <cstdio>

#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 4;
constexpr int kUsers = 40;
constexpr int kEntries = 20;  // two full commands of 10 per user

using ErrorLimit = f::FaultTest;

TEST_F(ErrorLimit, EveryWorkerStopsAtTheFirstStoreAfterTheLimit) {
  struct Case {
    int64_t limit;  // -E
    int64_t batch;  // -b
  };
  const Case cases[] = {{0, 1}, {3, 1}, {0, 10}, {3, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE("-E " + std::to_string(c.limit) + " -b " + std::to_string(c.batch));
    reset();
    f::Workload w;
    w.addMany("user", kUsers, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());

    Home home;
    Result r = test::run(f::runCommand(
        home, with(storeArgs(), {"-c", std::to_string(kWorkers), "-E", std::to_string(c.limit),
                                 "-b", std::to_string(c.batch), "-d", "bad#db"})));
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 253) << r.out;
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    std::printf("[ measured ] -E %lld -b %lld: %lld failed documents\n",
                static_cast<long long>(c.limit), static_cast<long long>(c.batch),
                static_cast<long long>(stop.errors));
    const std::string log = home.log();
    // Every failed document has its line, and the limit was reached.
    EXPECT_EQ(static_cast<int64_t>(test::countOf(log, "Insert error: ")), stop.errors);
    EXPECT_GE(stop.errors, std::max<int64_t>(c.limit, 1));
    EXPECT_LE(stop.errors, std::max<int64_t>(c.limit, 0) + kWorkers * c.batch) << log;
    EXPECT_TRUE(
        r.err.starts_with("Mongodb error: error limit " + std::to_string(c.limit) + " reached: "))
        << r.err;
    EXPECT_EQ(stop.rem, 0);

    f::Audit a = auditNow(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(a.stored, 0);
    EXPECT_EQ(a.listed, w.wellFormed());
    EXPECT_EQ(a.leftOut, std::set<std::string>{});
  }
}

}  // namespace
}  // namespace vardek
