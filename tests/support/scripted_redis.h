// A Redis server of a test's own making, for the one kind of fault a real
// server cannot be made to show: the order in which the replies of several
// connections arrive. Each command a client sends (a RESP array of bulk
// strings, as hiredis writes them) goes to the test's handler, on the
// thread of its connection, and the handler's text is written back as the
// reply; a handler may wait, holding back that connection's reply while the
// others go on.
//
// Listens on a free loopback port from construction; the destructor closes
// every socket and joins the threads, so a handler must not wait past it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::test {

class ScriptedRedis {
 public:
  // The raw reply (RESP, "+PONG\r\n" say) to one command, its words as sent.
  using Handler = std::function<std::string(const std::vector<std::string>& command)>;

  explicit ScriptedRedis(Handler handler);
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

  // Replies in RESP.
  static std::string bulk(const std::string& text);
  static std::string nil() { return "$-1\r\n"; }
  static std::string integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }

 private:
  void acceptLoop() EXCLUDES(mu_);
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
};

}  // namespace vardek::test
