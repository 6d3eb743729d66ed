// A pass-through TCP relay in front of a real MongoDB server that keeps a copy
// of every byte the client sends, so a test can see the wire form itself: the
// server adds an _id and may rewrite text that is not UTF-8 when it stores a
// document, so the stored document alone cannot show what was sent.
//
// It can also lose the answer to an insert, the one fault a real server
// cannot be made to show on purpose: the command reaches the server, which
// stores it, and the connection then fails before the reply reaches the
// client.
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
  // Every byte the server sent back so far, likewise.
  std::string received() EXCLUDES(mu_);

  // The command documents (BSON) of the OP_MSG messages sent so far, in the
  // order sent, each connection's after the previous one's.
  std::vector<std::string> commands() EXCLUDES(mu_);

  // The replies to the next n insert commands are not forwarded: once the
  // server's reply to such a command arrives, the relay closes both ends of
  // that connection instead.
  void dropInsertReplies(int n) { drops_.store(n); }
  // Insert replies dropped so far.
  int dropped() const { return dropped_.load(); }

 private:
  void acceptLoop() EXCLUDES(mu_);
  void relay(int client, int server, size_t slot) EXCLUDES(mu_);

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> drops_{0};
  std::atomic<int> dropped_{0};
  std::thread acceptor_;
  // Touched by the acceptor thread and the destructor after it ended.
  std::vector<std::thread> pipes_;
  Mutex mu_;
  std::vector<std::string> sent_ GUARDED_BY(mu_);      // one per connection
  std::vector<std::string> received_ GUARDED_BY(mu_);  // one per connection
};

}  // namespace vardek::test
