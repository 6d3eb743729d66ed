// What the benchmarks share: the acknowledging sink as a child process (so
// that its CPU is not the benchmark's) and a process's CPU time from /proc.
// Header-only: each benchmark is one program of its own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "support/server_process.h"
#include "support/servers.h"

namespace vardek::bench {

// CPU seconds that a process has used so far.
inline double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // After the name: state and ten more fields, then utime and stime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The acknowledging sink (VARDEK_MONGO_SINK) on a free port, stopped and
// its folder removed with the object.
class Sink {
 public:
  Sink() : port_(test::freePort()), dir_(test::makeServerDir("vardek-sink")) {
    pid_ = test::spawnServer({VARDEK_MONGO_SINK, std::to_string(port_)}, dir_ + "/sink.log");
  }
  ~Sink() {
    test::stopServer(&pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  std::string dir_;
  int pid_ = -1;
};

}  // namespace vardek::bench
