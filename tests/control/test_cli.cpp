// Runs the built program for the outcomes that end it before any work: the
// usage line, the version line, the option errors and a working directory
// that cannot be determined. Compares both streams and the status exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "control/options.h"
#include "control/startup.h"
#include "support/process.h"

namespace vardek {
namespace {

using test::Command;
using test::Result;

// Compared byte for byte, so the empty line at the end, made by the second line feed, is part of
// what is expected. A refused option prints this text too: it goes to standard output while the
// error line goes to standard error.
const std::string kUsage =
    "Usage: vardek -m <mongo uri> -r <redis uri> -t <redis keys ttl> -l <logfile> -c <concurrent "
    "thread> -b <insert batch size> -T <running ttl> -x <xymon server> -H <hostname> -i <influxdb "
    "uri> -lease <redis lease ttl> -v\n\n";

// The arguments exclude the program's own name: test::command fills args[0], which is why other
// tests can overwrite that slot and leave the options in place.
Result runWith(std::vector<std::string> args) {
  return test::run(test::command(test::kBinary, std::move(args)));
}

TEST(CommandLine, UsageAndErrorLines) {
  // An empty err marks a row that asks for the usage and must end with status 0; a row with an
  // error line must end with 2.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Two rows start with -v to fix the precedence: both a later -h and a later bad value win over
  // the version line. In the row with "-c", "-1" the dash does not make a new option, as -1 is
  // read as the value of -c and fails its range. The byte 0xff comes back as the four characters
  // \xff, so raw bytes of an argument do not reach the error line.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-v", "-h"}, ""},
      {{"-z"}, "flag provided but not defined: -z\n"},
      {{"-v", "-c", "x"}, "invalid value \"x\" for flag -c: parse error\n"},
      {{"-c", "-1"}, "invalid value \"-1\" for flag -c: must be between 0 and 500\n"},
      {{"-b", "0"}, "invalid value \"0\" for flag -b: must be between 1 and 1000\n"},
      {{"-b", "1001"}, "invalid value \"1001\" for flag -b: must be between 1 and 1000\n"},
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"---v"}, "bad flag syntax: ---v\n"},
      {{"-D=maybe"}, "invalid boolean value \"maybe\" for -D: parse error\n"},
      {{"-T", "\xff"}, "invalid value \"\\xff\" for flag -T: parse error\n"},
      {{"-lease", "5s"}, "invalid value \"5s\" for flag -lease: must be 0 or at least 10s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = runWith(c.args);
    EXPECT_EQ(r.startError, "");
    // A refused argument is a usage error; asking for the usage is not.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 2);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLine, VersionLineShowsArgv0Unchanged) {
  const std::vector<std::string> argv0s = {test::kBinary, "vardek", "./x/../odd name"};
  for (const std::string& argv0 : argv0s) {
    SCOPED_TRACE(argv0);
    // The second form puts -v behind an option with a value, with two dashes and an explicit
    // boolean.
    for (const std::vector<std::string>& rest :
         {std::vector<std::string>{"-v"}, std::vector<std::string>{"-c", "4", "--v=true"}}) {
      Command cmd = test::command(test::kBinary, rest);
      // Only the name the program sees changes; the file to execute stays test::kBinary, so a name
      // that leads to no file still starts the program.
      cmd.args[0] = argv0;
      Result r = test::run(cmd);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, argv0 + " v3.0.0\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

class GoneDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart the folders of tests that run at the same
    // time.
    dir_ = std::filesystem::temp_directory_path() /
           ("vardek-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Usually the child has already removed the folder; remove_all does not treat a missing path as
  // an error.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The child removes the directory, so each run makes it anew.
  Command inGoneDirectory(const std::string& argv0, std::vector<std::string> args) {
    std::filesystem::create_directories(dir_);
    Command cmd = test::command(test::kBinary, std::move(args));
    cmd.args[0] = argv0;
    cmd.cwd = dir_.string();
    cmd.removeCwd = true;
    // PWD names the folder that is about to vanish, so a program that trusted the variable without
    // looking would miss the failure the relative paths must give.
    cmd.env = {"PWD=" + dir_.string()};
    return cmd;
  }

  std::filesystem::path dir_;
};

// Even -v fails here, so the program path is resolved before the version line is printed.
TEST_F(GoneDirectory, RelativeProgramPathEndsWithStatusOne) {
  for (const char* argv0 : {"vardek", "./vardek", "bin/vardek"}) {
    SCOPED_TRACE(argv0);
    Result r = test::run(inGoneDirectory(argv0, {"-v"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d getwd: no such file or directory\n)")))
        << r.err;
  }
}

TEST_F(GoneDirectory, AbsoluteProgramPathNeedsNoWorkingDirectory) {
  Result r = test::run(inGoneDirectory(test::kBinary, {"-v"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(test::kBinary) + " v3.0.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(StartUp, MissingProgramPathEndsWithStatusOne) {
  char* none[] = {nullptr};
  testing::internal::CaptureStderr();
  Options opts;
  Dbs dbs;
  // The returned optional holds the exit status when the start must end; nullopt, as in the last
  // test, means go on.
  EXPECT_EQ(startUp(0, none, &opts, &dbs), std::optional<int>(1));
  EXPECT_TRUE(std::regex_search(
      testing::internal::GetCapturedStderr(),
      std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d argv\\[0\\] is missing")));
  // The kernel turns an empty vector into one empty argv[0]; both ways the
  // program must refuse with the same line.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d argv\[0\] is missing or empty: no program path to derive )"
      R"(the defaults from\n)");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"", "-v"}}) {
    // Built by hand because args must hold exactly the vector under test, including none at all.
    Command cmd;
    cmd.path = test::kBinary;
    cmd.args = args;
    Result r = test::run(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

TEST(StartUp, DerivesDefaultsAndParsesIntoTheProcessRecords) {
  std::string argv0 = "/opt/vardek/vardek";
  std::string c = "-c";
  std::string four = "4";
  std::string d = "-d";
  std::string db = "other";
  // The strings above are named variables because argv needs writable characters that outlive the
  // call. The count passed is 5, without the closing null.
  char* argv[] = {argv0.data(), c.data(), four.data(), d.data(), db.data(), nullptr};
  Options opts;
  Dbs dbs;
  EXPECT_EQ(startUp(5, argv, &opts, &dbs), std::nullopt);
  // The folder part of argv[0] is the base of the defaults: /opt/vardek/vardek gives /opt/vardek,
  // and the log and pid files lie in log and run below it.
  EXPECT_EQ(opts.CurrentPath, "/opt/vardek");
  EXPECT_EQ(opts.LogFile, "/opt/vardek/log/vardek.log");
  EXPECT_EQ(opts.Pidfile, "/opt/vardek/run/vardek.pid");
  EXPECT_EQ(opts.Concurrent, 4);
  EXPECT_EQ(dbs.Database, "other");
}

}  // namespace
}  // namespace vardek
