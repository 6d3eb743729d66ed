// A pass-through TCP relay in front of a real MongoDB server that keeps a copy
// of every byte the client sends, so a test can see the wire form itself: the
// server adds an _id and may rewrite text that is not UTF-8 when it stores a
// document, so the stored document alone cannot show what was sent.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::test {

class RecordingRelay {
 public:
  // Listens on a free loopback port and relays each connection to
  // 127.0.0.1:upstreamPort.
  explicit RecordingRelay(int upstreamPort);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

  // Every byte the clients sent so far, the connections one after the other.
  std::string sent() EXCLUDES(mu_);

  // The command documents (BSON) of the OP_MSG messages sent so far, in the
  // order sent, each connection's after the previous one's.
  std::vector<std::string> commands() EXCLUDES(mu_);

 private:
  void acceptLoop() EXCLUDES(mu_);
  void relay(int client, int server, size_t slot) EXCLUDES(mu_);

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Touched by the acceptor thread and the destructor after it ended.
  std::vector<std::thread> pipes_;
  Mutex mu_;
  std::vector<std::string> sent_ GUARDED_BY(mu_);  // one per connection
};

}  // namespace vardek::test
