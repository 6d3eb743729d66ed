#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/timefmt.h"

namespace vardek {
namespace {

// A pipe that collects what is written to its write end.
class Capture {
 public:
  Capture() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Capture() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int writeFd() const { return fds_[1]; }
  // Closes the write end and reads everything.
  std::string collect() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the same number twice, when it might already name another
    // file.
    fds_[1] = -1;
    // The read loop ends only when no copy of the write end is open. Nothing reads before this
    // point, so the captured text has to fit in the pipe's buffer or the writer blocks.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Runs even after a failed ASSERT, so later log lines don't go to a descriptor that the test has
  // closed.
  void TearDown() override { setLogFd(-1); }
};

TEST_F(LoggerTest, LineFeedOnlyWhenMissing) {
  struct Case {
    std::string_view text;
    std::string_view body;  // what follows the prefix
  };
  // Only the last byte decides: "0\n\r" ends in a carriage return and so gets another line feed.
  const Case cases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"Stop 1s - user: 0\n\r", "Stop 1s - user: 0\n\r\n"},
      {"Log file error:  x\n", "Log file error:  x\n"},
  };
  for (const Case& c : cases) {
    Capture cap;
    setLogFd(cap.writeFd());
    EXPECT_EQ(logFd(), cap.writeFd());
    // The second may change during logLine, so its prefix has to match the one taken before or the
    // one taken after.
    const std::string before = logPrefix(nowTime());
    logLine(c.text);
    const std::string after = logPrefix(nowTime());
    setLogFd(-1);
    const std::string got = cap.collect();
    const std::string prefix = got.substr(0, before.size());
    EXPECT_TRUE(prefix == before || prefix == after) << got;
    EXPECT_EQ(got.substr(before.size()), c.body);
  }
}

TEST_F(LoggerTest, DefaultsToStandardError) {
  setLogFd(-1);
  EXPECT_EQ(logFd(), STDERR_FILENO);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  // A log file opened for appending, as the run driver opens it.
  char path[] = "/tmp/vardek-logger-XXXXXX";
  const int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  // The descriptor from mkstemp is not in append mode, hence the second open.
  const int fd = ::open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  setLogFd(fd);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread repeats its own letter, 'a' to 'h', so a line mixed from two writers shows up
      // as unequal bytes.
      const std::string text(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(text);
    });
  }
  for (std::thread& w : writers) w.join();
  setLogFd(-1);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  const size_t prefixLen = std::string("2006/01/02 15:04:05 ").size();
  while (std::getline(in, line)) {
    // 20 bytes of prefix and 100 of text; two lines run together would be longer.
    ASSERT_EQ(line.size(), prefixLen + 100) << line;
    const std::string body = line.substr(prefixLen);
    EXPECT_EQ(body, std::string(100, body[0]));
    ++lines;
  }
  ::unlink(path);
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LoggerTest, WriteOutIsUnchanged) {
  Capture cap;
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(cap.writeFd(), STDOUT_FILENO);
  writeOut("no line feed");
  writeOut("|Stop 1s\n\r");
  writeOut("");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Standard output was restored first, since as a second write end it would keep collect waiting
  // forever.
  EXPECT_EQ(cap.collect(), "no line feed|Stop 1s\n\r");
}

// The "<device>:<inode>" of fd, as systemd puts it in JOURNAL_STREAM.
std::string streamId(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Standard output and standard error on one pipe, as a unit's journal
// stream, with JOURNAL_STREAM as given (% stands for the pipe's id; empty:
// unset): what the stream got from the same lines.
std::string onSharedStream(const std::string& journalStream) {
  Capture cap;
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(cap.writeFd(), STDOUT_FILENO);
  ::dup2(cap.writeFd(), STDERR_FILENO);
  std::string value = journalStream;
  if (const size_t at = value.find('%'); at != std::string::npos) {
    value.replace(at, 1, streamId(cap.writeFd()));
  }
  detectJournal(journalStream.empty() ? nullptr : value.c_str());
  writeOut("Stop 1s - user: 0\n\r");
  writeErr("Redis error: refused\n");
  tellJournal("Influxdb write error: 404\n");
  writeErr("two\nlines\n", Priority::Notice);
  writeOut("Done 0\n");
  writeErr("Log file error:  x\n");
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  detectJournal(nullptr);
  return cap.collect();
}

// Under the journal each line on standard error opens with its priority,
// the Stop line's carriage return gets a line feed before the next one, and
// journal-only lines appear; otherwise standard error is as given and the
// journal-only lines go nowhere.
TEST(Journal, PrioritiesOnlyWhenStandardErrorIsTheJournal) {
  const std::string plain =
      "Stop 1s - user: 0\n\rRedis error: refused\ntwo\nlines\nDone 0\nLog file error:  x\n";
  struct Case {
    std::string journalStream;
    std::string stream;
  };
  const Case cases[] = {
      {"%",
       "Stop 1s - user: 0\n\r\n<3>Redis error: refused\n<4>Influxdb write error: 404\n<5>two\n"
       "<5>lines\nDone 0\n<3>Log file error:  x\n"},
      {"", plain},
      {"1:1", plain},
      {"%x", plain},
      {"garbage", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journalStream);
    EXPECT_EQ(onSharedStream(c.journalStream), c.stream);
  }
}

TEST(Spaced, OperandsJoinedByBlanks) {
  // The joining blank comes on top of the operand's own, which gives two after the colon.
  EXPECT_EQ(spaced("Log file error: ", "x"), "Log file error:  x\n");
  EXPECT_EQ(spaced("Login format error: ", "imap", "bob"), "Login format error:  imap bob\n");
  EXPECT_EQ(spaced("a", 1, -2, "b"), "a 1 -2 b\n");
  EXPECT_EQ(spaced("only"), "only\n");
}

}  // namespace
}  // namespace vardek
