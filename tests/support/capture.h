// A loopback TCP listener for tests that records the raw bytes each client
// sends. It listens on a free 127.0.0.1 port from construction until
// destruction and serves one connection at a time on its own thread.
//
// Modes:
// - ReadToClose: reads until the client closes (a Xymon report).
// - Answer: reads one HTTP request (headers and a Content-Length body), sends
//   the fixed answer and closes.
// - NeverAnswer: reads one HTTP request and then holds the connection open,
//   answering nothing, until the client gives up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::test {

// What a piece of code wrote to standard output and to the log.
struct Output {
  std::string out;
  std::string log;
};

// Runs fn with file descriptor 1 and the logger pointed at temporary files,
// restores both, and gives what was written to each.
Output captureOutput(const std::function<void()>& fn);

class CaptureServer {
 public:
  enum class Mode { ReadToClose, Answer, NeverAnswer };

  // An HTTP answer with no body and the given status line,
  // e.g. "HTTP/1.1 204 No Content".
  static std::string httpAnswer(const std::string& statusLine);

  // port 0 takes a free one; a fixed port that cannot be bound fails the test.
  explicit CaptureServer(Mode mode, std::string answer = "", int port = 0);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // The bytes of every finished connection so far, in order of arrival.
  std::vector<std::string> received() EXCLUDES(mu_);
  // Waits up to timeout until at least n connections have finished.
  std::vector<std::string> waitFor(size_t n, std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  void serve();
  std::string readRequest(int fd);

  Mode mode_;
  std::string answer_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  Mutex mu_;
  CondVar cv_;  // notified at the end of each connection
  std::vector<std::string> received_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace vardek::test
