// The MongoDB server crashes in the middle of a run with eight workers, on
// each storage handler of FerretDB (PostgreSQL itself stays up).
//
// The insert that finds the server gone gets one retry on a fresh client;
// when that fails too, MongoDB is lost: the handle fails every later insert
// at once, the run stops taking users and cuts those in flight, whatever the
// error limit says, and ends with the MongoDB status and the first error.
// Each failed entry stays in its user's list and the user goes back into
// llindex. Nothing is lost: every entry is stored or still listed, and every
// list with entries left is named in llindex. An insert that was on its way
// when the server went away may have been stored without its answer (at most
// one per worker); it counts as failed and stays listed. With the server
// back, a second run completes the work, and the only entries stored twice
// are those.
#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kWorkers = 8;
constexpr int kUsers = 300;
constexpr int kEntries = 10;

// Every audit here follows a run that was cut off: auditSettled. The test
// runs on each storage handler of FerretDB.
class MongoOutage : public test::OnEachBackend<f::FaultTest> {};
INSTANTIATE_TEST_SUITE_P(Backends, MongoOutage, test::kBackends, test::backendTestName);

TEST_P(MongoOutage, LossStopsTheRunAndTheNextRunCompletes) {
  struct Case {
    std::string name;
    int popped;            // users through before the server goes away
    std::string maxError;  // -E
    int64_t limit;
  };
  const Case cases[] = {
      {"default limit", 50, "", 100},
      {"limit 1, early", kWorkers, "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mongoServer().start();
    reset();
    f::Workload w;
    const int64_t now = test::nowSeconds() - 60;
    w.addMany("user", kUsers, kEntries, now);
    // Users whose entries go to another month's collection in database
    // lastlogin, with malformed entries between them.
    for (int u = 0; u < 20; ++u) {
      w.add("old" + std::to_string(u),
            {f::entry("pop3", 1481803200, "10.9.0." + std::to_string(u)), "imap",
             f::entry("imap", now, "10.9.1." + std::to_string(u)), "imap:x:10.0.0.1"});
    }
    w.seed(redisServer().address());
    const std::string month = "lastlogin_" + test::monthKey(now);
    f::createCollections(mongoServer().uri(),
                         {{db(), month}, {"lastlogin", month}, {"lastlogin", "lastlogin_1612"}});

    Home home;
    std::vector<std::string> args = with(storeArgs(), {"-c", std::to_string(kWorkers)});
    if (!c.maxError.empty()) args = with(args, {"-E", c.maxError});
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::waitFor(
        [&] { return f::scard(redis()) <= static_cast<int64_t>(w.users().size()) - c.popped; }));
    f::crashMongo(mongoServer());
    Result r = run.wait();
    mongoServer().start();
    ASSERT_EQ(r.startError, "");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 253);
    EXPECT_TRUE(r.err.starts_with("Mongodb error: ")) << r.err;
    EXPECT_EQ(test::countOf(r.err, "\n"), 1u) << r.err;

    const std::string log = home.log();
    EXPECT_EQ(test::countOf(log, " " + r.err), 1u) << log;
    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    // At most one failed entry per worker: the cut stores no more.
    EXPECT_GE(stop.errors, 1);
    EXPECT_LE(stop.errors, kWorkers) << log;
    EXPECT_EQ(static_cast<int64_t>(test::countOf(log, "Insert error: ")), stop.errors);
    // The loss made the stop request, named by its store; its EXIT lines,
    // one per index, are written once, whatever else asked for a stop.
    EXPECT_EQ(test::countOf(log, "Stop requested: MongoDB failed\n"), 1u) << log;
    for (int i = 0; i < kWorkers; ++i) {
      EXPECT_EQ(test::countOf(log, "EXIT  " + std::to_string(i) + "\n"), 1u) << log;
    }
    EXPECT_EQ(test::countOf(log, "LLINDEX empty"), 0u);
    EXPECT_EQ(stop.rem, stop.login - stop.errors);
    EXPECT_FALSE(test::fileExists(home.pidFile()));

    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::names(a.leftOut), std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_LE(a.storedAndListed.size(), static_cast<size_t>(kWorkers));
    // Stored: every entry received that was neither malformed nor failed,
    // and the inserts stored without an answer.
    const auto malformed = static_cast<int64_t>(test::countOf(log, "Login format error: ") +
                                                test::countOf(log, "Date Error: "));
    EXPECT_EQ(a.stored, stop.login - stop.errors - malformed +
                            static_cast<int64_t>(a.storedAndListed.size()));
    // Users put back: they came through (expiry set) and are listed again.
    size_t putBack = 0;
    for (const std::string& u : a.finished) putBack += a.popped.count(u) == 0 ? 1 : 0;
    EXPECT_GE(putBack, 1u);

    Home again;
    Result r2 =
        test::run(f::runCommand(again, with(storeArgs(), {"-c", std::to_string(kWorkers)})));
    EXPECT_EQ(r2.status, 0);
    test::StopCounts stop2;
    ASSERT_TRUE(f::lastStop(r2.out, &stop2)) << r2.out;
    EXPECT_EQ(stop2.errors, 0);
    f::Audit done = auditSettled(w);
    EXPECT_EQ(done.faults, std::vector<std::string>{});
    EXPECT_EQ(done.listed, 0);
    EXPECT_EQ(done.popped.size(), w.users().size());
    EXPECT_EQ(f::names(f::keys(done.duplicates)), f::names(a.storedAndListed));
    EXPECT_EQ(f::total(done.duplicates), static_cast<int64_t>(a.storedAndListed.size()));
    EXPECT_EQ(done.stored, w.wellFormed() + static_cast<int64_t>(a.storedAndListed.size()));
  }
}

}  // namespace
}  // namespace vardek
