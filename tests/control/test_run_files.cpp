// Whole runs of the built binary against hostile files and a hostile start:
// PID and log paths that name devices, links, FIFOs or each other (all made
// in the test's own temporary folder), a PID file replaced during the run or
// holding the run's own id, standard descriptors closed at start, an
// open-file limit too low for -c, and the MongoDB driver's shared-memory file
// on every way out.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>

#include "support/capture.h"
#include "support/e2e.h"

namespace vardek {
namespace {

using test::Home;
using test::maskTimes;
using test::Result;
using test::with;

std::string nowEntry(int i) {
  return "imap:" + std::to_string(test::nowSeconds()) + ":10.0.0." + std::to_string(i);
}

// A character device like /dev/null (1, 3) at path; false when this process
// may not make device nodes.
bool makeNullDevice(const std::string& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

mode_t kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// A command that runs the program through /bin/sh: script, then the
// program's path and args as "$0" "$@".
test::Command viaShell(const Home& home, const std::string& script,
                       const std::vector<std::string>& args) {
  test::Command c = home.command(args);
  std::vector<std::string> argv = {"/bin/sh", "-c", script, home.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  c.path = "/bin/sh";
  c.args = argv;
  return c;
}

class FilesRun : public test::RunTest {
 protected:
  // Every user seeded with entries is archived: nothing left in llindex,
  // only the heads in the lists, one document per entry.
  void expectArchived(const std::vector<std::string>& users, size_t entries) {
    EXPECT_EQ(redis().members("llindex"), std::vector<std::string>{});
    auto stored = byUser(db(), "lastlogin_" + test::monthKey(test::nowSeconds()));
    for (const std::string& u : users) {
      EXPECT_EQ(redis().lrangeAll(u), std::vector<std::string>{"head"}) << u;
      EXPECT_EQ(stored[u].size(), entries) << u;
    }
  }

  std::vector<std::string> seedUsers(int n, int entries) {
    std::vector<std::string> users;
    for (int u = 0; u < n; ++u) {
      std::vector<std::string> list;
      for (int e = 0; e < entries; ++e) list.push_back(nowEntry(e));
      users.push_back("user" + std::to_string(u));
      seed(users.back(), list);
    }
    return users;
  }
};

// -p naming anything but a regular file of its own ends the run with 251 at
// once, and leaves what it names as it was: a device is not deleted, a link
// not followed (its target neither truncated nor created), a FIFO not waited
// on, the log file not overwritten with the id.
TEST_F(FilesRun, PidFileThatIsNoRegularFileOfItsOwn) {
  struct Case {
    std::string name;
    // Makes the PID path in dir; gives extra arguments of the run.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& pid)> make;
    std::function<void(const std::string& dir, const std::string& pid)> after;
    std::string reason;  // regex of the text after the path
  };
  const std::vector<Case> cases = {
      {"character device",
       [](const std::string&, const std::string& p) {
         if (!makeNullDevice(p)) return std::vector<std::string>{"skip"};
         return std::vector<std::string>{};
       },
       [](const std::string&, const std::string& p) { EXPECT_EQ(kindOf(p), S_IFCHR); },
       "not a regular file"},
      {"symbolic link to a file",
       [](const std::string& d, const std::string& p) {
         test::writeFile(d + "/target", "keep");
         std::filesystem::create_symlink(d + "/target", p);
         return std::vector<std::string>{};
       },
       [](const std::string& d, const std::string& p) {
         EXPECT_EQ(kindOf(p), S_IFLNK);
         EXPECT_EQ(test::readFile(d + "/target"), "keep");
       },
       "a symbolic link, not followed"},
      {"symbolic link to nothing",
       [](const std::string& d, const std::string& p) {
         std::filesystem::create_symlink(d + "/missing", p);
         return std::vector<std::string>{};
       },
       [](const std::string& d, const std::string& p) {
         EXPECT_EQ(kindOf(p), S_IFLNK);
         EXPECT_FALSE(test::fileExists(d + "/missing"));
       },
       "a symbolic link, not followed"},
      {"FIFO",
       [](const std::string&, const std::string& p) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0666), 0);
         return std::vector<std::string>{};
       },
       [](const std::string&, const std::string& p) { EXPECT_EQ(kindOf(p), S_IFIFO); },
       "not a regular file"},
      {"the log file",
       [](const std::string&, const std::string& p) {
         return std::vector<std::string>{"-l", p};
       },
       [](const std::string&, const std::string& p) {
         EXPECT_EQ(kindOf(p), S_IFREG);
         EXPECT_TRUE(test::readFile(p).starts_with("20")) << "log lines only";
       },
       "the log file"},
      {"a second name of the log file",
       [](const std::string& d, const std::string& p) {
         test::writeFile(d + "/log.txt", "");
         EXPECT_EQ(::link((d + "/log.txt").c_str(), p.c_str()), 0);
         return std::vector<std::string>{"-l", d + "/log.txt"};
       },
       [](const std::string& d, const std::string& p) {
         EXPECT_EQ(kindOf(p), S_IFREG);
         EXPECT_TRUE(test::readFile(d + "/log.txt").starts_with("20")) << "log lines only";
       },
       "the log file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string pidPath = home.dir() + "/run/odd";
    std::vector<std::string> extra = c.make(home.dir(), pidPath);
    if (extra == std::vector<std::string>{"skip"}) {
      GTEST_SKIP() << "mknod is not permitted here";
    }
    test::Command cmd = home.command(with(with(storeArgs(), {"-p", pidPath}), extra));
    cmd.timeout = std::chrono::seconds(5);
    Result r = test::run(cmd);
    ASSERT_EQ(r.startError, "");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.out, "");
    std::string logPath = home.logFile();
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "-l") logPath = extra[i + 1];
    }
    const std::string log = maskTimes(test::readFile(logPath));
    EXPECT_TRUE(std::regex_match(
        log, std::regex("<T> PID file error:  open " + pidPath + ": " + c.reason + "\n")))
        << log;
    c.after(home.dir(), pidPath);
  }
}

// The log file may be a link (followed) or a character device such as
// /dev/null; a FIFO, with or without a reader, ends the run with 252 at once.
TEST_F(FilesRun, LogFileKinds) {
  {
    SCOPED_TRACE("character device");
    Home home;
    const std::string dev = home.dir() + "/null";
    if (!makeNullDevice(dev)) GTEST_SKIP() << "mknod is not permitted here";
    Result r = test::run(home.command(with(storeArgs(), {"-l", dev})));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kindOf(dev), S_IFCHR);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
  {
    SCOPED_TRACE("symbolic link");
    Home home;
    const std::string link = home.dir() + "/log.link";
    std::filesystem::create_symlink(home.logFile(), link);
    Result r = test::run(home.command(with(storeArgs(), {"-l", link})));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kindOf(link), S_IFLNK);
    EXPECT_TRUE(maskTimes(home.log()).starts_with("<T> Start: ")) << home.log();
  }
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "FIFO with a reader" : "FIFO");
    Home home;
    const std::string fifo = home.dir() + "/log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    int fd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    test::Command cmd = home.command(with(storeArgs(), {"-l", fifo}));
    cmd.timeout = std::chrono::seconds(5);
    Result r = test::run(cmd);
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 252);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Log file error:  open " + fifo + ": .+\n")))
        << r.out;
    EXPECT_EQ(kindOf(fifo), S_IFIFO);
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
}

// A PID file that is no longer the one the run wrote (another copy's file
// put in its place, or the same file rewritten with another id) is left in
// place at the end, with the "RM file error: " line; the status stays 0.
TEST_F(FilesRun, PidFileNoLongerOursIsLeftAtTheEnd) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced");
    redis().cmd({"FLUSHALL"});
    seedUsers(50, 20);
    Home home;
    test::Background run(home.command(storeArgs()));
    ASSERT_TRUE(run.started());
    const std::string own = std::to_string(run.pid());
    ASSERT_TRUE(test::waitFor([&] { return test::readFile(home.pidFile()) == own; }));
    if (inPlace) {
      test::writeFile(home.pidFile(), "4711");
    } else {
      test::writeFile(home.pidFile() + ".new", "4711");
      std::filesystem::rename(home.pidFile() + ".new", home.pidFile());
    }
    Result r = run.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("RM file error:  remove " + home.pidFile() +
                                ": no longer the file this run wrote, left in place\n"))
        << r.out;
    EXPECT_EQ(test::readFile(home.pidFile()), "4711");
  }
}

// A PID file that holds the run's own id (a restarted container whose first
// process is vardek again) is stale: the run proceeds and removes it.
TEST_F(FilesRun, OwnIdInThePidFileIsStale) {
  const std::vector<std::string> users = seedUsers(3, 2);
  Home home;
  Result r =
      test::run(viaShell(home, "printf %s $$ > run/vardek.pid && exec \"$0\" \"$@\"", storeArgs()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with(home.startFields("testhost").line())) << r.out;
  EXPECT_EQ(home.log().find("Running"), std::string::npos) << home.log();
  EXPECT_FALSE(test::fileExists(home.pidFile()));
  expectArchived(users, 2);
}

// Started with standard descriptors closed, no file or socket takes their
// place: the progress lines go nowhere instead of into the log or onto a
// Redis connection, every user is archived, and the log holds log lines only.
TEST_F(FilesRun, ClosedStandardDescriptors) {
  struct Case {
    std::string redirect;
    bool outOpen;
  };
  const Case cases[] = {
      {"<&- >&-", false}, {">&-", false}, {"2>&-", true}, {"<&- >&- 2>&-", false}, {"<&-", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    redis().cmd({"FLUSHALL"});
    mongo().drop(db());
    const std::vector<std::string> users = seedUsers(50, 2);
    Home home;
    Result r = test::run(
        viaShell(home, "exec \"$0\" \"$@\" " + c.redirect, with(storeArgs(), {"-c", "1", "-D"})));
    EXPECT_EQ(r.status, 0);
    expectArchived(users, 2);
    const std::string log = home.log();
    EXPECT_EQ(log.find("PROD"), std::string::npos) << log;
    EXPECT_EQ(log.find("LLINDEX empty: ERR"), std::string::npos) << log;
    for (const std::string& line : test::splitLines(maskTimes(log))) {
      EXPECT_TRUE(line.starts_with("<T> ")) << line;
    }
    if (c.outOpen) {
      EXPECT_NE(r.out.find("\nPROD (0): user="), std::string::npos) << r.out.substr(0, 400);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// With the open-file limit as the soft and hard limit, a -c that cannot fit
// is refused at start with status 2 and one line on standard error naming the
// limit and the largest -c that fits; nothing else happens.
TEST_F(FilesRun, ConcurrencyBeyondTheOpenFileLimitIsRefused) {
  seedUsers(3, 1);
  struct Case {
    std::string limit, c;
    std::string line;  // "" when the run goes ahead
  };
  const Case cases[] = {
      {"100", "50",
       "-c 50 needs up to 182 open files (3 per worker index and 32 more), above the open-file "
       "limit of 100; the largest -c that fits is 22\n"},
      {"100", "23",
       "-c 23 needs up to 101 open files (3 per worker index and 32 more), above the open-file "
       "limit of 100; the largest -c that fits is 22\n"},
      {"100", "22", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    Home home;
    Result r = test::run(viaShell(home, "ulimit -n " + c.limit + " && exec \"$0\" \"$@\"",
                                  with(storeArgs(), {"-c", c.c})));
    if (c.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(test::fileExists(home.logFile()));
    EXPECT_FALSE(test::fileExists(home.pidFile()));
  }
  expectArchived({"user0", "user1", "user2"}, 1);
}

// A soft open-file limit below what -c needs is raised to the hard limit at
// start: no socket fails, no user is stranded.
TEST_F(FilesRun, SoftOpenFileLimitIsRaised) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1024) GTEST_SKIP() << "hard open-file limit " << lim.rlim_max;
  const std::vector<std::string> users = seedUsers(200, 3);
  Home home;
  Result r = test::run(
      viaShell(home, "ulimit -Sn 64 && exec \"$0\" \"$@\"", with(storeArgs(), {"-c", "60"})));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.log().find("Too many open files"), std::string::npos) << home.log();
  expectArchived(users, 3);
}

// Root running in folders that another user owns would leave root-owned
// files behind that the service's runs cannot open: refused with 252 and
// the command that runs it as that user; nothing is written there.
TEST_F(FilesRun, RootInAnotherUsersFoldersIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Home home;
  ASSERT_EQ(::chown((home.dir() + "/log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  test::CaptureServer xymon(test::CaptureServer::Mode::ReadToClose);
  const std::vector<std::string> args = with(storeArgs(), {"-x", xymon.address()});
  Result r = test::run(home.command(args));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 252);
  std::string command;
  for (const std::string& a : args) command += " " + a;
  EXPECT_EQ(r.err,
            "Log file error:  running as root in folders owned by nobody; run it as that "
            "user: runuser -u nobody -- " +
                home.exe() + command + "\n");
  EXPECT_EQ(r.out, r.err);
  EXPECT_FALSE(test::fileExists(home.logFile()));
  EXPECT_FALSE(test::fileExists(home.pidFile()));
  const std::vector<std::string> statuses = xymon.waitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].ends_with("\n" + r.err.substr(0, r.err.size() - 1))) << statuses[0];
}

// The MongoDB driver's shared-memory file of the process is gone after every
// way out, the direct ends before the dial included.
TEST_F(FilesRun, NoDriverFileLeftOnAnyWayOut) {
  struct Case {
    std::string name;
    bool logDir, runDir;
    std::vector<std::string> args;
    int status;  // -1: a refused argument, whose status is not the point here
  };
  const std::vector<Case> cases = {
      {"normal end", true, true, storeArgs(), 0},
      {"usage line", true, true, {"-h"}, 0},
      {"refused -c", true, true, with(storeArgs(), {"-c", "-1"}), -1},
      {"log file error", false, true, storeArgs(), 252},
      {"PID file error", true, false, storeArgs(), 251},
      {"another copy running", true, true, storeArgs(), 250},
      {"MongoDB refused",
       true,
       true,
       {"-r", redisServer().address(), "-m", mongoServer().uri() + "/?bogusKey=1"},
       253},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(c.logDir, c.runDir);
    // This test program holds the lock and stands for a live copy.
    int held = -1;
    if (c.status == 250) {
      test::writeFile(home.pidFile(), std::to_string(::getpid()));
      held = ::open(home.pidFile().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    test::Background run(home.command(c.args));
    ASSERT_TRUE(run.started());
    Result r = run.wait();
    if (held >= 0) ::close(held);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_FALSE(test::fileExists("/dev/shm/mongoc-" + std::to_string(run.pid())));
  }
}

}  // namespace
}  // namespace vardek
