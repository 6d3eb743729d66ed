// The Debian package as an operator gets it, named by the environment
// variable VARDEK_DEB (scripts/test builds it with scripts/package): lintian
// finds nothing to object to, the file list has the layout, modes and
// conffiles the service relies on, the dependencies cover every shared
// library the binary needs, the units and folders fit together, and the
// binary extracted into a temporary root prints its version and does a whole
// run with the options of the packaged /etc/default/vardek, its log and PID
// file inside that root.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/e2e.h"

namespace vardek {
namespace {

namespace fs = std::filesystem;
using test::Result;

// Single quotes for the shell; the paths here hold no quote.
std::string q(const std::string& s) {
  return "'" + s + "'";
}

Result sh(const std::string& script) {
  test::Command c = test::command("/bin/sh", {"-c", script});
  c.timeout = std::chrono::seconds(120);
  return test::run(c);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

class Package : public test::RunTest {
 protected:
  static void SetUpTestSuite() {
    RunTest::SetUpTestSuite();
    const char* deb = getenv("VARDEK_DEB");
    deb_ = deb ? deb : "";
    ASSERT_NE(deb_, "") << "VARDEK_DEB names no package";
    ASSERT_TRUE(fs::is_regular_file(deb_)) << deb_;
    char tmpl[] = "/tmp/vardek-pkg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Result r = sh("dpkg-deb -x " + q(deb_) + " " + q(root_));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    RunTest::TearDownTestSuite();
  }

  static std::string deb_;
  static std::string root_;  // the package's files, extracted
};

std::string Package::deb_;
std::string Package::root_;

TEST_F(Package, LintianFindsNoErrorOrWarning) {
  Result r = sh("lintian --fail-on error,warning " + q(deb_));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : lines(r.out)) {
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  }
}

// Every file with its mode and owner, every link with its target, nothing
// else (a stray file such as an unplaced /opt/vardek/share shows here), the
// folders root's and 0755, and the two files under /etc as conffiles.
TEST_F(Package, FileListHasTheLayoutModesAndConffiles) {
  struct Entry {
    std::string mode, target;
  };
  const std::map<std::string, Entry> want = {
      {"./opt/vardek/vardek", {"-rwxr-xr-x", ""}},
      {"./opt/vardek/log", {"lrwxrwxrwx", "/var/log/vardek"}},
      {"./opt/vardek/run", {"lrwxrwxrwx", "/run/vardek"}},
      {"./etc/default/vardek", {"-rw-r-----", ""}},
      {"./etc/logrotate.d/vardek", {"-rw-r--r--", ""}},
      {"./lib/systemd/system/vardek.service", {"-rw-r--r--", ""}},
      {"./lib/systemd/system/vardek.timer", {"-rw-r--r--", ""}},
      {"./usr/lib/sysusers.d/vardek.conf", {"-rw-r--r--", ""}},
      {"./usr/lib/tmpfiles.d/vardek.conf", {"-rw-r--r--", ""}},
      {"./usr/share/man/man1/vardek.1.gz", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/examples/vardek.cron", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/changelog.gz", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/CHANGELOG.md.gz", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/guide.md.gz", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/copyright", {"-rw-r--r--", ""}},
      {"./usr/share/doc/vardek/slot-tags.txt.gz", {"-rw-r--r--", ""}},
      {"./usr/share/lintian/overrides/vardek", {"-rw-r--r--", ""}},
  };

  Result r = sh("dpkg-deb -c " + q(deb_));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, Entry> got;
  for (const std::string& line : lines(r.out)) {
    // mode owner/group size date time path [-> target]
    std::vector<std::string> w = words(line);
    ASSERT_GE(w.size(), 6u) << line;
    EXPECT_EQ(w[1], "root/root") << line;
    if (w[0][0] == 'd') {
      EXPECT_EQ(w[0], "drwxr-xr-x") << line;
      continue;
    }
    Entry e{w[0], ""};
    if (w.size() == 8 && w[6] == "->") e.target = w[7];
    got[w[5]] = e;
  }
  std::set<std::string> wantPaths, gotPaths;
  for (const auto& [path, e] : want) wantPaths.insert(path);
  for (const auto& [path, e] : got) gotPaths.insert(path);
  EXPECT_EQ(gotPaths, wantPaths) << r.out;
  for (const auto& [path, e] : want) {
    auto it = got.find(path);
    if (it == got.end()) continue;
    EXPECT_EQ(it->second.mode, e.mode) << path;
    EXPECT_EQ(it->second.target, e.target) << path;
  }

  Result c = sh("dpkg-deb -I " + q(deb_) + " conffiles");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "/etc/default/vardek\n/etc/logrotate.d/vardek\n");

  // The settings hold the store passwords: the postinst gives them to the
  // group vardek (created by the sysusers snippet before it), also on an
  // upgrade of a file an older package installed 0644.
  Result post = sh("dpkg-deb -I " + q(deb_) + " postinst");
  ASSERT_EQ(post.status, 0) << post.err;
  const size_t users = post.out.find("systemd-sysusers");
  const size_t chown = post.out.find("chown root:vardek /etc/default/vardek\n");
  EXPECT_NE(users, std::string::npos) << post.out;
  EXPECT_NE(chown, std::string::npos) << post.out;
  EXPECT_LT(users, chown) << post.out;
  EXPECT_NE(post.out.find("chmod 0640 /etc/default/vardek\n"), std::string::npos) << post.out;
}

// A configure reloads systemd's units, on an install and on an upgrade, so a
// changed unit or timer takes effect at once; only where systemd runs, and
// on no other step. A stand-in for systemctl records what it was asked, and
// the test of a running systemd is the postinst's own, run against a root
// whose /run/systemd/system exists or not.
TEST_F(Package, ConfigureReloadsTheUnits) {
  char tmpl[] = "/tmp/vardek-postinst-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Result r = sh("dpkg-deb -e " + q(deb_) + " " + q(dir + "/control"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string script = test::readFile(dir + "/control/postinst");
  const std::string reload =
      "if [ \"$1\" = \"configure\" ] && [ -d /run/systemd/system ]; then\n"
      "\tsystemctl --system daemon-reload >/dev/null || true\nfi\n";
  EXPECT_NE(script.find(reload), std::string::npos) << script;

  // The script with its systemd test pointed into dir, run with every tool
  // it calls replaced by one that records its call.
  fs::create_directory(dir + "/bin");
  for (const char* tool :
       {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "systemd-sysusers",
        "systemd-tmpfiles", "dpkg-statoverride", "chown", "chmod"}) {
    const std::string path = dir + "/bin/" + tool;
    test::writeFile(path,
                    "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + dir + "/calls\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string moved = script;
  for (size_t at = moved.find(" /run/systemd/system"); at != std::string::npos;
       at = moved.find(" /run/systemd/system", at + 1)) {
    moved.replace(at, 1, " " + dir);
  }
  test::writeFile(dir + "/postinst", moved);
  struct Case {
    std::string args;
    bool systemd;
    bool reloads;
  };
  const Case cases[] = {
      {"configure", true, true},
      {"configure 2.8.0", true, true},
      {"configure", false, false},
      {"abort-upgrade 2.9.0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + (c.systemd ? " with systemd" : " without systemd"));
    fs::remove(dir + "/calls");
    fs::remove_all(dir + "/run");
    if (c.systemd) fs::create_directories(dir + "/run/systemd/system");
    Result run = sh("PATH=" + q(dir + "/bin") + ":$PATH sh " + q(dir + "/postinst") + " " + c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string calls = test::readFile(dir + "/calls");
    EXPECT_EQ(calls.find("systemctl --system daemon-reload\n") != std::string::npos, c.reloads)
        << calls;
  }
  fs::remove_all(dir);
}

// The binary carries no symbol table and no debug information, and every
// library it needs belongs to a package that Depends names, as dh_shlibdeps
// computes it.
TEST_F(Package, BinaryIsStrippedAndDependsCoversItsLibraries) {
  const std::string exe = root_ + "/opt/vardek/vardek";
  Result sections = sh("readelf -S --wide " + q(exe));
  ASSERT_EQ(sections.status, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
  EXPECT_EQ(sections.out.find(".debug_"), std::string::npos);

  Result depends = sh("dpkg-deb -f " + q(deb_) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.err;
  // "a (>= 1), b | c" names a, b and c.
  std::string names = std::regex_replace(depends.out, std::regex(R"(\([^)]*\)|[,|])"), " ");
  std::vector<std::string> list = words(names);
  const std::set<std::string> named(list.begin(), list.end());

  // Each needed soname, resolved as the loader does, to the package that
  // owns that file (registered under /lib or /usr/lib).
  Result needed = sh("for so in $(readelf -d " + q(exe) +
                     " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'); do"
                     "  path=$(ldd " +
                     q(exe) +
                     " | awk -v so=\"$so\" '$1 == so { print $3 }');"
                     "  real=$(readlink -f \"$path\");"
                     "  pkg=$(dpkg -S \"$path\" 2>/dev/null || dpkg -S \"/usr$path\" 2>/dev/null ||"
                     "        dpkg -S \"$real\" 2>/dev/null || dpkg -S \"${real#/usr}\");"
                     "  echo \"$so ${pkg%%:*}\";"
                     "done");
  ASSERT_EQ(needed.status, 0) << needed.out << needed.err;
  std::vector<std::string> libs = lines(needed.out);
  EXPECT_GE(libs.size(), 5u) << needed.out;
  for (const std::string& line : libs) {
    std::vector<std::string> w = words(line);
    ASSERT_EQ(w.size(), 2u) << line;
    EXPECT_TRUE(named.count(w[1])) << w[0] << " comes from " << w[1] << ", not in " << depends.out;
  }
}

// The unit runs the binary as vardek with the options of /etc/default/vardek;
// the folders it may write are those that the tmpfiles entry gives to vardek
// and the links in /opt/vardek point to; the user is a sysusers entry; the
// timer can be enabled; logrotate rotates the log in the linked folder.
TEST_F(Package, UnitsFoldersAndUserFitTogether) {
  const std::string unit = test::readFile(root_ + "/lib/systemd/system/vardek.service");
  EXPECT_TRUE(hasLine(unit, "User=vardek")) << unit;
  EXPECT_TRUE(hasLine(unit, "EnvironmentFile=-/etc/default/vardek")) << unit;
  EXPECT_TRUE(hasLine(unit, "ExecStart=/opt/vardek/vardek $VARDEK_OPTS")) << unit;
  EXPECT_TRUE(hasLine(unit, "ProtectSystem=strict")) << unit;
  EXPECT_TRUE(hasLine(unit, "ReadWritePaths=/var/log/vardek /run/vardek")) << unit;
  EXPECT_TRUE(hasLine(unit, "NoNewPrivileges=yes")) << unit;
  EXPECT_TRUE(hasLine(unit, "PrivateTmp=yes")) << unit;

  const std::string timer = test::readFile(root_ + "/lib/systemd/system/vardek.timer");
  EXPECT_TRUE(hasLine(timer, "WantedBy=timers.target")) << timer;
  // Copies on hosts booted together do not start in step.
  EXPECT_TRUE(hasLine(timer, "RandomizedDelaySec=30s")) << timer;

  const std::string tmpfiles = test::readFile(root_ + "/usr/lib/tmpfiles.d/vardek.conf");
  EXPECT_TRUE(hasLine(tmpfiles, "d /run/vardek 0755 vardek vardek -")) << tmpfiles;
  EXPECT_TRUE(hasLine(tmpfiles, "d /var/log/vardek 2750 vardek adm -")) << tmpfiles;

  const std::string sysusers = test::readFile(root_ + "/usr/lib/sysusers.d/vardek.conf");
  EXPECT_TRUE(hasLine(sysusers, "u vardek - \"vardek login archiver\" /nonexistent")) << sysusers;

  const std::string logrotate = test::readFile(root_ + "/etc/logrotate.d/vardek");
  EXPECT_TRUE(hasLine(logrotate, "/var/log/vardek/vardek.log {")) << logrotate;
  EXPECT_TRUE(hasLine(logrotate, "    su vardek adm")) << logrotate;

  // systemd's own reading of the hardening: at most 2.0, its "OK" level.
  Result sec = sh("systemd-analyze security --offline=yes --threshold=20 --root=" + q(root_) +
                  " vardek.service");
  EXPECT_EQ(sec.status, 0) << sec.out << sec.err;
}

// The removal script stops the timer and the service; an upgrade stops
// neither. A stand-in for deb-systemd-invoke records what it was asked.
TEST_F(Package, RemovalStopsTheTimer) {
  char tmpl[] = "/tmp/vardek-prerm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Result r = sh("dpkg-deb -e " + q(deb_) + " " + q(dir + "/control"));
  ASSERT_EQ(r.status, 0) << r.err;
  fs::create_directory(dir + "/bin");
  for (const char* tool : {"deb-systemd-invoke", "deb-systemd-helper", "systemctl"}) {
    const std::string path = dir + "/bin/" + tool;
    test::writeFile(path,
                    "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + dir + "/calls\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  ASSERT_TRUE(fs::is_regular_file(dir + "/control/prerm"));
  struct Case {
    std::string arg;
    std::string calls;
  };
  const Case cases[] = {
      {"remove", "deb-systemd-invoke stop vardek.timer vardek.service\n"},
      {"upgrade", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    fs::remove(dir + "/calls");
    Result run = sh("PATH=" + q(dir + "/bin") + ":$PATH " + q(dir + "/control/prerm") + " " +
                    c.arg + " 2.9.0");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::readFile(dir + "/calls"), c.calls);
  }
  fs::remove_all(dir);
}

TEST_F(Package, BinaryPrintsItsVersion) {
  const std::string exe = root_ + "/opt/vardek/vardek";
  Result r = test::run(test::command(exe, {"-v"}));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, exe + " v3.0.0\n");
  EXPECT_EQ(r.err, "");
}

// A whole run of the extracted binary with VARDEK_OPTS as the packaged
// /etc/default/vardek sets it, then the test servers, log and PID file in the
// root (the last of repeated options wins). The file, read by sh as by
// systemd, gives the store addresses as variables; the run takes the test
// servers' addresses from those variables, so none is on its command line.
TEST_F(Package, WholeRunWithThePackagedOptions) {
  Result opts = sh("set -a && . " + q(root_ + "/etc/default/vardek") +
                   " && sh -c 'printf \"%s|%s|%s\" \"$VARDEK_MONGO\" \"$VARDEK_REDIS\" "
                   "\"$VARDEK_OPTS\"'");
  ASSERT_EQ(opts.status, 0) << opts.err;
  EXPECT_EQ(opts.out, "mongodb://127.0.0.1:27018|127.0.0.1:6379|-c 4 -b 10 -T 20m");
  const std::string packagedOpts = opts.out.substr(opts.out.rfind('|') + 1);

  const std::string logDir = root_ + "/var/log/vardek";
  const std::string runDir = root_ + "/run/vardek";
  fs::create_directories(logDir);
  fs::create_directories(runDir);
  const std::string logFile = logDir + "/vardek.log";
  const std::string pidFile = runDir + "/vardek.pid";

  const int64_t now = test::nowSeconds();
  seed("pkg-alice", {"imap:" + std::to_string(now - 60) + ":192.0.2.1",
                     "pop3:" + std::to_string(now - 30) + ":192.0.2.2"});
  seed("pkg-bob",
       {"smtp:not-a-time:198.51.100.7", "imap:" + std::to_string(now) + ":198.51.100.8"});

  const std::vector<std::string> stores = storeArgs();  // -r R -m M -d D -H H
  ASSERT_EQ(stores.size(), 8u);
  std::vector<std::string> args = words(packagedOpts);
  args = test::with(args, {stores[4], stores[5], stores[6], stores[7]});
  args = test::with(args, {"-l", logFile, "-p", pidFile});
  const std::string exe = root_ + "/opt/vardek/vardek";
  test::Command c = test::command(exe, args);
  c.cwd = root_ + "/opt/vardek";
  c.env = {std::string("TZ=") + test::kZone, "VARDEK_REDIS=" + stores[1],
           "VARDEK_MONGO=" + stores[3]};
  c.timeout = std::chrono::seconds(60);
  Result r = test::run(c);
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> out = test::splitLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.front().starts_with("Start: {")) << r.out;
  for (const std::string& field : {"CurrentPath:" + root_ + "/opt/vardek ",
                                   "LogFile:" + logFile + " ", "Pidfile:" + pidFile + "}"}) {
    EXPECT_NE(out.front().find(" " + field), std::string::npos) << field << "\n" << out[0];
  }
  test::StopCounts stop;
  ASSERT_TRUE(test::parseStop(out.back(), &stop)) << r.out;
  EXPECT_EQ(stop.user, 2);
  EXPECT_EQ(stop.login, 4);
  EXPECT_EQ(stop.errors, 0);
  EXPECT_EQ(stop.rem, 4);

  auto docs = byUser(db(), "lastlogin_" + test::monthKey(now));
  ASSERT_EQ(docs["pkg-alice"].size(), 2u);
  ASSERT_EQ(docs["pkg-bob"].size(), 1u);
  EXPECT_EQ(docs["pkg-bob"][0].ip, "198.51.100.8");
  EXPECT_EQ(redis().lrangeAll("pkg-alice"), std::vector<std::string>{"head"});
  EXPECT_EQ(redis().lrangeAll("pkg-bob"), std::vector<std::string>{"head"});

  std::string log = test::maskTimes(test::readFile(logFile));
  EXPECT_TRUE(log.starts_with("<T> Start: {")) << log;
  EXPECT_NE(log.find(" - pkg-bob - smtp:not-a-time:198.51.100.7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<T> Stop "), std::string::npos) << log;
  EXPECT_FALSE(test::fileExists(pidFile));
}

}  // namespace
}  // namespace vardek
