// A loopback TCP proxy that makes a server look far away: every byte is
// forwarded, both ways, a fixed one-way delay after it arrived, so a request
// and its answer take twice the delay longer than on a direct connection.
// Used by the benchmark to show what a worker on another host sees, and by
// the fault tests to hold a server's traffic for a while without closing
// anything.
//
// The proxy counts request bursts: the times a client began to send after
// the server had last spoken on that connection (or first sent at all). A
// client that writes a command and waits for its reply, or writes a whole
// pipeline and then reads, makes one burst per round trip.
//
// A side that closes is passed on as a close of the other side once the
// bytes before it have been delivered, so a server that drops a client shows
// the client a hang-up, as a direct connection would.
//
// One thread accepts; each connection has a thread of its own, joined by the
// acceptor at the next accept once its connection has ended, so that a proxy
// that lives through many thousands of connections (the soak's) holds the
// threads of the open ones only. Every member function is safe from any
// thread; the destructor stops the threads and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace vardek::test {

class DelayProxy {
 public:
  // Forwards to 127.0.0.1:targetPort; a proxy that cannot listen fails the
  // test (failSetup).
  DelayProxy(int targetPort, std::chrono::microseconds oneWay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Request bursts on every connection so far.
  int64_t bursts() const { return bursts_.load(); }
  // Connections with bytes on their way, in either direction: while the
  // proxy holds, the connections whose request or answer it keeps.
  int waiting() const { return waiting_.load(); }
  // Stops delivering in both directions until resume(); bytes still arrive
  // and wait, and every socket stays open.
  void hold() { held_.store(true); }
  void resume() { held_.store(false); }
  // The one-way delay of the bytes that arrive from now on; what waits
  // already keeps the delay it came with.
  void setDelay(std::chrono::microseconds oneWay) { oneWayUs_.store(oneWay.count()); }

 private:
  // A connection's thread; done is set once its sockets are closed.
  struct Pair {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() EXCLUDES(mu_);
  void pump(int client, int server);
  void joinEnded() REQUIRES(mu_);

  int targetPort_;
  std::atomic<int64_t> oneWayUs_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> bursts_{0};
  std::atomic<int> waiting_{0};
  Mutex mu_;
  std::list<Pair> pairs_ GUARDED_BY(mu_);  // a list: a thread keeps a reference to its Pair
  std::thread acceptor_;
};

}  // namespace vardek::test
