// Whole runs with standard error as the journal: JOURNAL_STREAM names the
// pipe the test reads, standard output and standard error share it as a
// unit's do, and the stream is split at line feeds as journald splits it.
// Each line on standard error opens a journal line with its priority prefix,
// the Stop line's "\r" included before it; report failures get a warning
// line there. Without the journal, standard error is as it always was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/capture.h"
#include "support/e2e.h"
#include "support/influx_server.h"

namespace vardek {
namespace {

using test::CaptureServer;
using test::Home;
using test::Result;
using test::with;

constexpr const char* kClosed = "127.0.0.1:1";

// What a run with one shared stream wrote, and its exit status.
struct Stream {
  std::string text;
  int status = -1;
};

// The "<device>:<inode>" of fd, as systemd puts it in JOURNAL_STREAM.
std::string streamId(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs cmd with standard output and standard error on one pipe, with
// JOURNAL_STREAM naming that pipe.
Stream runOnJournal(const test::Command& cmd) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string journal = "JOURNAL_STREAM=" + streamId(fds[1]);
  // Everything is made before the fork: the child only moves descriptors.
  std::vector<std::string> extra = cmd.env;
  extra.push_back(journal);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(127);
    ::execve(cmd.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Stream s;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) s.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  s.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return s;
}

// The stream as journald makes entries of it: one per line feed, the last
// unfinished piece as one more.
std::vector<std::string> journalLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// The journal lines that start with prefix; a prefix anywhere else in a line
// would have reached the journal as text, with the stream's own priority.
std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                      const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
    EXPECT_EQ(line.find(prefix, 1), std::string::npos) << line;
  }
  return found;
}

class JournalRun : public test::RunTest {};

// A run that fails on Redis writes its failure line after the Stop line,
// whose "\r" is left unfinished on the shared stream: the failure still
// opens a journal line with "<3>". Without the journal, or with one that is
// not standard error, standard error is the bare line.
TEST_F(JournalRun, FailureLineOpensAJournalLineAfterTheStopLine) {
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  Home home;
  std::vector<std::string> args = storeArgs();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-r") args[i + 1] = kClosed;
  }
  const Stream s = runOnJournal(home.command(args));
  EXPECT_EQ(s.status, 254) << s.text;
  const std::vector<std::string> lines = journalLines(s.text);
  const std::vector<std::string> errors = startingWith(lines, "<3>");
  ASSERT_EQ(errors.size(), 1u) << s.text;
  EXPECT_TRUE(errors[0].starts_with("<3>Redis error: ")) << errors[0];
  bool stop = false;
  for (const std::string& line : lines) stop = stop || line.starts_with("Stop ");
  EXPECT_TRUE(stop) << s.text;
  // Standard output is not prefixed: the Start line opens a line as before.
  EXPECT_TRUE(lines.at(0).starts_with("Start: ")) << s.text;

  Result plain = test::run(home.command(args));
  EXPECT_EQ(plain.status, 254);
  EXPECT_EQ(plain.err, errors[0].substr(3) + "\n");
  test::Command elsewhere = home.command(args);
  elsewhere.env.push_back("JOURNAL_STREAM=" + streamId(STDIN_FILENO));
  EXPECT_EQ(test::run(elsewhere).err, plain.err);
}

// Report failures get a warning line in the journal alone: the run's status
// stays 0, and without the journal standard error stays empty.
TEST_F(JournalRun, ReportFailuresAreWarnings) {
  test::InfluxServer influx;
  influx.query("DROP DATABASE dovecot");
  seed("alice", {"imap:" + std::to_string(test::nowSeconds()) + ":10.0.0.1"});
  Home home;
  const std::vector<std::string> args =
      with(storeArgs(),
           {"-i", influx.url(), "-x", kClosed, "-metrics", home.dir() + "/none/vardek.prom"});
  const Stream s = runOnJournal(home.command(args));
  EXPECT_EQ(s.status, 0) << s.text;
  const std::vector<std::string> lines = journalLines(s.text);
  const std::vector<std::string> warnings = startingWith(lines, "<4>");
  ASSERT_EQ(warnings.size(), 3u) << s.text;
  EXPECT_TRUE(warnings[0].starts_with("<4>Influxdb write error: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("<4>xymon connect error: ")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("<4>Metrics file error: ")) << warnings[2];
  EXPECT_EQ(startingWith(lines, "<3>"), std::vector<std::string>{}) << s.text;

  Result plain = test::run(home.command(args));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace vardek
