// The Xymon status against a real Xymon daemon (Debian's xymond from the
// xymon package): it accepts the message for a host it knows and reports the
// status back through its own query command (the xymon client tool).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "control/driver.h"
#include "control/options.h"
#include "control/run_lines.h"
#include "pipeline/counter.h"
#include "report/xymon.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/servers.h"

namespace vardek {
namespace {

// The totals of the run the reports are made for, and its elapsed seconds,
// as the run driver takes them at its end.
Counter::Totals counted;
double elapsed = 0;

using namespace std::chrono_literals;

constexpr const char* kXymond = "/usr/lib/xymon/server/bin/xymond";
constexpr const char* kXymonClient = "/usr/lib/xymon/client/bin/xymon";

// xymond on a free loopback port in a folder of its own. XYMONHOME points at
// that folder, so the daemon's shared-memory channels get keys of their own;
// SIGTERM at the end lets it remove them. Statuses for hosts missing from its
// hosts.cfg are dropped, so a status only shows when the host text matched.
class XymonServer {
 public:
  explicit XymonServer(const std::string& host) {
    std::string pattern = "/tmp/vardek-xymon-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    port_ = test::freePort();
    std::ofstream(dir_ + "/hosts.cfg") << "127.0.0.1 " << host << " #\n";
    test::Command cmd =
        test::command(kXymond, {"--listen=127.0.0.1", "--hosts=" + dir_ + "/hosts.cfg", "--no-bfq",
                                "--ghosts=drop", "--checkpoint-file=" + dir_ + "/checkpoint"});
    cmd.env = {"XYMONHOME=" + dir_, "XYMONDPORT=" + std::to_string(port_)};
    cmd.timeout = 120s;
    daemon_ = std::make_unique<test::Background>(cmd);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ask("ping").rfind("xymond", 0) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "xymond did not answer on port " << port_;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ready_ = true;
  }

  ~XymonServer() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request through the xymon client tool; its standard output.
  std::string ask(const std::string& request) const {
    test::Command cmd = test::command(kXymonClient, {address(), request});
    cmd.timeout = 10s;
    return test::run(cmd).out;
  }

  // Polls the board line of host.vardek until it holds want or 5 s pass.
  std::string board(const std::string& host, const std::string& want) const {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      line = ask("xymondboard host=" + host + " test=vardek fields=hostname,testname,color,msg");
      if (line.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return line;
  }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<test::Background> daemon_;
};

TEST(XymonServer, ReceivesGreenThenYellow) {
  Options opts;
  Dbs dbs;
  const std::string host = "mx1.example.org";
  XymonServer xymon(host);
  ASSERT_TRUE(xymon.ready());
  opts.Debug = false;
  opts.Hostname = host;
  opts.Xymon = xymon.address();

  counted = {};
  counted.log += 12;
  test::Output got = test::captureOutput(
      [&] { sendStatus(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt)); });
  EXPECT_EQ(got.out, "");
  std::string line = xymon.board(host, "|green|");
  EXPECT_EQ(line.rfind("mx1.example.org|vardek|green|status mx1,example,org.vardek green ", 0), 0u)
      << line;
  EXPECT_NE(line.find(" \\n\\rlogins: 12"), std::string::npos) << line;

  ++counted.err;
  ++counted.err;
  got = test::captureOutput(
      [&] { sendStatus(reportTarget(opts, dbs), runTotals(counted, elapsed, std::nullopt)); });
  EXPECT_EQ(got.out, "");
  line = xymon.board(host, "|yellow|");
  EXPECT_EQ(line.rfind("mx1.example.org|vardek|yellow|status mx1,example,org.vardek yellow ", 0),
            0u)
      << line;
  EXPECT_NE(line.find(" \\n\\rerrors: 2"), std::string::npos) << line;
  EXPECT_EQ(xymon.ask("query " + host + ".vardek").rfind("yellow ", 0), 0u);
}

}  // namespace
}  // namespace vardek
