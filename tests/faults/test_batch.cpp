// Whole runs with batched inserts (-b above 1) meeting what a partial
// failure looks like: a unique index that refuses one document of a command
// (that document is already stored: counted as a duplicate, the rest of the
// command stored), and a stop request during a user whose list takes many
// commands, taken between two of them (the entries of the commands answered
// leave the list, the rest stay in their order, the user goes back into
// llindex, and the run ends within a command of the request instead of after
// the whole list).
#include <signal.h>

#include <chrono>

#include "support/faults.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;
namespace f = test::faults;

constexpr int kEntries = 30000;

using Batches = f::FaultTest;

TEST_F(Batches, StopDuringALongUserIsTakenBetweenCommands) {
  struct Case {
    std::string name;
    int signal;  // 0: the run timeout of 1 s stops the run
  };
  const Case cases[] = {{"run timeout 1s", 0}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    f::Workload w;
    w.addMany("long", 1, kEntries, test::nowSeconds() - 60);
    w.seed(redisServer().address());

    Home home;
    std::vector<std::string> args = with(storeArgs(), {"-b", "10"});
    if (c.signal == 0) args = with(args, {"-T", "1s"});
    const auto start = std::chrono::steady_clock::now();
    test::Background run(f::runCommand(home, args));
    ASSERT_TRUE(run.started());
    // The user is in the consumer's hands once it has left llindex.
    ASSERT_TRUE(test::waitFor([&] { return f::scard(redis()) == 0; }));
    if (c.signal != 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      run.signal(c.signal);
    }
    Result r = run.wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Storing the whole list takes several times as long, also in batches.
    EXPECT_LT(seconds, 5.0) << "the stop waited for the rest of the list";

    f::Audit a = auditSettled(w);
    EXPECT_EQ(a.faults, std::vector<std::string>{});
    EXPECT_EQ(f::names(a.leftOut), std::vector<std::string>{}) << "the user was not put back";
    EXPECT_EQ(f::names(a.storedAndListed), std::vector<std::string>{});
    EXPECT_EQ(f::total(a.duplicates), 0);
    EXPECT_GT(a.stored, 0);
    EXPECT_GT(a.listed, 0) << "the whole list was stored";
    EXPECT_EQ(a.stored + a.listed, kEntries);
    EXPECT_EQ(a.stored % 10, 0) << "a command was cut in the middle";

    test::StopCounts stop;
    ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
    EXPECT_EQ(stop.user, 1);
    EXPECT_EQ(stop.login, a.stored) << "only the entries handled count";
    EXPECT_EQ(stop.errors, 0);
    EXPECT_EQ(stop.rem, a.stored);
    EXPECT_EQ(test::countOf(home.log(), "Insert error"), 0u);
  }
}

TEST_F(Batches, UniqueIndexRefusesOneDocumentOfACommand) {
  reset();
  const int64_t now = test::nowSeconds() - 60;
  std::vector<std::string> entries;
  for (int i = 0; i < 30; ++i)
    entries.push_back(f::entry("imap", now, "10.0.0." + std::to_string(i)));
  const std::string month = "lastlogin_" + test::monthKey(now);
  // A first run stores one of the entries; an index then keeps a second copy
  // of any document out.
  seed("mia", {entries[12]});
  Home first;
  ASSERT_EQ(test::run(f::runCommand(first, storeArgs())).status, 0);
  mongo().uniqueIndex(db(), month, {"user", "protocol", "ip", "date"});
  redis().cmd({"DEL", "mia"});
  seed("mia", entries);

  Home home;
  Result r = test::run(f::runCommand(home, with(storeArgs(), {"-b", "10"})));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  test::StopCounts stop;
  ASSERT_TRUE(f::lastStop(r.out, &stop)) << r.out;
  EXPECT_EQ(stop.login, 30);
  EXPECT_EQ(stop.duplicate, 1);
  EXPECT_EQ(stop.errors, 0);
  EXPECT_EQ(stop.rem, 30);
  EXPECT_EQ(test::countOf(home.log(), "Insert error"), 0u) << home.log();
  EXPECT_EQ(redis().lrangeAll("mia"), std::vector<std::string>{test::kHead});
  EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{});
  std::map<std::string, int> ips;
  const auto docs = byUser(db(), month);
  ASSERT_EQ(docs.count("mia"), 1u);
  for (const test::StoredLogin& d : docs.at("mia")) ++ips[d.ip];
  EXPECT_EQ(ips.size(), 30u);
  for (const auto& [ip, n] : ips) EXPECT_EQ(n, 1) << ip;
}

}  // namespace
}  // namespace vardek
