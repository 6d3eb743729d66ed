// The metrics file: its text in the Prometheus format, the last success read
// back from an earlier file, and the replacement of the file, which a reader
// never sees half done and which leaves nothing behind when it fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "report/metrics.h"
#include "support/prometheus.h"

namespace vardek {
namespace {

// Reads the bytes as they are, without line end conversion. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own new folder, so a listing of it shows exactly what the writer left there.
class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp changes the text in place.
    char tmpl[] = "/tmp/metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/vardek.prom"; }
  // The order of a directory listing is unspecified, so a caller that expects more than one name
  // has to sort.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  std::string dir_;
};

// The totals differ from each other except malformed and err, which are both 1, so most mix-ups
// between metrics show. The end time and the last success are also far apart.
RunMetrics sample() {
  RunMetrics m;
  m.totals.user = 3;
  m.totals.log = 7;
  m.totals.stored = 5;
  m.totals.malformed = 1;
  m.totals.err = 1;
  m.totals.rem = 6;
  m.totals.dup = 2;
  m.totals.stop = 1.25;
  m.status = 254;
  m.endSeconds = 1700000000.5;
  m.lastSuccess = 1690000000;
  m.backlog = 4;
  return m;
}

TEST(MetricsText, EveryMetricWithItsValue) {
  std::map<std::string, double> got;
  std::string why;
  ASSERT_TRUE(test::parseMetrics(metricsText(sample()), &got, &why)) << why;
  // Whole maps are compared, so a missing metric fails as much as an additional one. The end time
  // needs its half second: printed with the usual six digits, 1700000000.5 would shrink to
  // 1.7e+09.
  const std::map<std::string, double> want = {
      {"vardek_run_users", 3},
      {"vardek_run_logins", 7},
      {"vardek_run_stored", 5},
      {"vardek_run_malformed", 1},
      {"vardek_run_errors", 1},
      {"vardek_run_removed", 6},
      {"vardek_run_duplicates", 2},
      {"vardek_run_duration_seconds", 1.25},
      {"vardek_run_exit_status", 254},
      {"vardek_run_end_timestamp_seconds", 1700000000.5},
      {"vardek_last_success_timestamp_seconds", 1690000000},
      {"vardek_backlog_users", 4},
  };
  EXPECT_EQ(got, want);
}

TEST(MetricsText, BacklogLeftOutWhenUnknown) {
  RunMetrics m = sample();
  m.backlog.reset();
  const std::string text = metricsText(m);
  // The search covers the whole text, so a leftover HELP or TYPE line for the metric would fail as
  // well.
  EXPECT_EQ(text.find("vardek_backlog_users"), std::string::npos);
  std::map<std::string, double> got;
  std::string why;
  EXPECT_TRUE(test::parseMetrics(text, &got, &why)) << why;
}

TEST_F(MetricsFile, LastSuccessReadBack) {
  EXPECT_EQ(previousLastSuccess(path()), 0);  // missing
  ASSERT_TRUE(writeMetricsFile(path(), metricsText(sample())).ok());
  EXPECT_EQ(previousLastSuccess(path()), 1690000000);
  // Zero stands for no usable value: text that is no number, a negative number and an empty file
  // all give it. The name must match as a whole, so the longer one ending in _total is not taken
  // for it, and comment lines before the value are skipped.
  const std::pair<std::string, double> cases[] = {
      {"vardek_last_success_timestamp_seconds 12.5\n", 12.5},
      {"# HELP x y\nvardek_last_success_timestamp_seconds 99\n", 99},
      {"vardek_last_success_timestamp_seconds nope\n", 0},
      {"vardek_last_success_timestamp_seconds -5\n", 0},
      {"vardek_last_success_timestamp_seconds_total 5\n", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(writeMetricsFile(path(), text).ok());
    EXPECT_EQ(previousLastSuccess(path()), want);
  }
}

// Under umask 077 a newly created file would lose all rights for group and others. Mode 0644 can
// therefore only come from setting it explicitly, which a metrics reader running as another user
// needs.
TEST_F(MetricsFile, ReplacedWithModeForAllReaders) {
  ::umask(077);
  ASSERT_TRUE(writeMetricsFile(path(), "old\n").ok());
  ASSERT_TRUE(writeMetricsFile(path(), "new\n").ok());
  ::umask(022);
  EXPECT_EQ(readAll(path()), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  // The single name shows that no temporary file stays behind after a successful replacement.
  EXPECT_EQ(entries(), std::vector<std::string>{"vardek.prom"});
}

TEST_F(MetricsFile, FailureLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(writeMetricsFile(path(), "old\n").ok());
  // The target is a folder now: the rename fails after the temporary is made.
  const std::string folder = dir_ + "/taken.prom";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(folder + "/inside");
  // The message must name the rename, which proves that the failure came at the last step, with a
  // temporary already there to be cleaned up.
  Error e = writeMetricsFile(folder, "new\n");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("rename"), std::string::npos) << e.message();
  // Here the folder itself does not exist, so the failure comes earlier, when the file is to be
  // created.
  EXPECT_FALSE(writeMetricsFile(dir_ + "/missing/vardek.prom", "x\n").ok());
  EXPECT_EQ(readAll(path()), "old\n");
  auto names = entries();
  std::sort(names.begin(), names.end());
  // A forgotten temporary would appear here as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{"taken.prom", "vardek.prom"}));
}

// A reader that opens the file while it is being replaced again and again
// gets one whole version every time.
TEST_F(MetricsFile, ReaderNeverSeesAPart) {
  // The long run of # signs makes the file too big to be written in one instant, so a write in
  // place would be caught half done. Length and user count both differ between the two versions.
  const std::string a = metricsText(sample()) + std::string(200000, '#') + "\n";
  RunMetrics other = sample();
  other.totals.user = 9;
  const std::string b = metricsText(other) + std::string(300000, '#') + "\n";
  ASSERT_TRUE(writeMetricsFile(path(), a).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The file starts as version a and i = 0 writes b, so each of the 200 rounds changes the
    // content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writeMetricsFile(path(), i % 2 ? a : b).ok());
    done = true;
  });
  int reads = 0;
  while (!done) {
    // Opens the file anew each time. A reader that already holds the old file keeps reading it to
    // its end after the rename.
    const std::string got = readAll(path());
    ASSERT_TRUE(got == a || got == b) << "a read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Guards against a pass in which the writer finished before a single read took place.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace vardek
