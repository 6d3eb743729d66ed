// Progress lines of a whole run of the binary: SIGUSR1 during a long run
// writes one at once, with the totals so far and what waits in llindex, and
// stops nothing; a run that ends within the first minute writes none.
#include <signal.h>

#include <regex>

#include "pipeline/page_plan.h"
#include "pipeline/popped.h"
#include "pipeline/settings.h"
#include "support/e2e.h"

namespace vardek {
namespace {

using test::Home;
using test::Result;
using test::with;

constexpr int kUsers = 40;
constexpr int kEntries = 300;

class ProgressRun : public test::RunTest {
 protected:
  void seedMany() {
    const int64_t now = test::nowSeconds();
    for (int u = 0; u < kUsers; ++u) {
      std::vector<std::string> entries;
      for (int e = 0; e < kEntries; ++e) {
        entries.push_back(
            test::entry("imap", now, "10.0." + std::to_string(u) + "." + std::to_string(e % 250)));
      }
      seed("user" + std::to_string(u), entries);
    }
  }
};

TEST_F(ProgressRun, LineOnSigusr1) {
  seedMany();
  Home home;
  test::Background run(home.command(with(storeArgs(), {"-c", "2"})));
  ASSERT_TRUE(run.started());
  // Under way: a user's list lost entries (llindex alone does not say it,
  // as a batch of users leaves it at once, ahead of the workers).
  ASSERT_TRUE(test::waitFor([this] {
    for (int u = 0; u < kUsers; ++u) {
      if (std::stoll(redis().cmd({"LLEN", "user" + std::to_string(u)})) <= kEntries) return true;
    }
    return false;
  }));
  run.signal(SIGUSR1);
  ASSERT_TRUE(test::waitFor([&] { return test::countOf(home.log(), "Progress ") == 1; }))
      << home.log();
  run.signal(SIGUSR1);
  ASSERT_TRUE(test::waitFor([&] { return test::countOf(home.log(), "Progress ") == 2; }))
      << home.log();
  // The run was not stopped by them: it is still going and ends on SIGTERM.
  EXPECT_EQ(test::countOf(home.log(), "Stop requested"), 0u);
  run.signal(SIGTERM);
  Result r = run.wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.signal, 0);

  const std::string log = home.log();
  const std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Progress ([0-9.]+) - user: (\\d+) - login: "
      "(\\d+) - stored: (\\d+) - errors: 0 - rate: ([0-9]+\\.[0-9]{2}) users/s - llindex: "
      "(\\d+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  const int64_t users = std::stoll(m[2]);
  const int64_t logins = std::stoll(m[3]);
  const int64_t stored = std::stoll(m[4]);
  const int64_t waiting = std::stoll(m[6]);
  EXPECT_GE(users, 1);
  // Entries count as logins page by page: a list of a page, or the first
  // page of a worker index, which asks for the few entries of the plan's
  // start before the index has read any (-c 2: at most two such pages).
  const int64_t firstPage = RunSettings{}.pageBytes / PagePlan::kStartBytes;
  const int64_t part = logins % kEntries;
  EXPECT_TRUE(part == 0 || part == firstPage || part == 2 * firstPage) << logins;
  EXPECT_LE(logins, users * kEntries);
  // A user's entries count as logins once its pass is done, each stored
  // one at its insert: the two users in the consumers (-c 2) may be stored
  // in part and not yet counted.
  EXPECT_LE(stored, logins + 2 * kEntries);
  // Users handed out have left llindex; at most the two in flight per
  // index and a batch popped ahead of the workers are neither counted nor
  // waiting.
  EXPECT_LE(users + waiting, kUsers);
  EXPECT_GE(users + waiting, kUsers - 4 - kPopBatch);
  // The rate is the users over the time the line shows, to two places.
  EXPECT_NEAR(std::stod(m[5]), static_cast<double>(users) / std::stod(m[1]), 0.006);
  // Both lines come before the Stop line.
  EXPECT_LT(log.rfind("Progress "), log.find(" - user: ", log.find("Stop ")));
}

TEST_F(ProgressRun, ShortRunWritesNone) {
  seed("alice", {test::entry("imap", test::nowSeconds(), "10.0.0.1")});
  Home home;
  Result r = test::run(home.command(storeArgs()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::countOf(home.log(), "Progress "), 0u) << home.log();
}

}  // namespace
}  // namespace vardek
