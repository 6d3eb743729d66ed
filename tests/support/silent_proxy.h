// Peers that go silent, for the one fault a real server cannot be made to
// show: a path on which nothing answers any more, while nothing is closed or
// reset either (a partition, a hung server, a firewall that drops).
//
// SilentProxy listens on a free loopback port and forwards every connection
// it accepts, both ways, to a real server on another loopback port; the data
// stays in that server. goSilent() stops all forwarding at once: from then on
// no byte is read from or written to any connection, every socket stays open
// (no FIN, no RST), and new connections are still accepted and then get
// nothing. A proxy made silent from the start accepts and never forwards.
//
// HangingListener is a port on which a connect neither completes nor is
// refused: a listening socket with a backlog of 0 that never accepts, whose
// accept queue is filled at once by one connection of its own, so the kernel
// drops every further SYN and the connecting side waits for its SYN retries.
//
// Both run on their own and are safe to use from one test thread; each is
// stopped, and every socket it holds closed, by its destructor.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::test {

class SilentProxy {
 public:
  enum class Start { Forwarding, Silent };

  // Forwards to 127.0.0.1:targetPort, or is silent from the start. A proxy
  // that cannot listen fails the test (failSetup).
  explicit SilentProxy(int targetPort, Start start = Start::Forwarding);
  ~SilentProxy();
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Stops forwarding in both directions; returns once the proxy's thread has
  // seen it, so that nothing is forwarded after the call.
  void goSilent() EXCLUDES(mu_);
  // Connections accepted so far, silent ones included.
  int accepted() const { return accepted_.load(); }

 private:
  // One accepted connection and, while forwarding, its connection to the
  // server; pending holds bytes read from one side not yet written to the
  // other.
  struct Pair {
    int client = -1;
    int server = -1;
    std::string toServer, toClient;
  };

  void loop() EXCLUDES(mu_);
  void acceptOne();
  // Moves bytes for the sides poll found ready; false when the pair ended.
  bool pump(Pair& p, short clientEvents, short serverEvents);

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a pipe that wakes the thread's poll
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  Mutex mu_;
  CondVar seen_;  // notified when silentSeen_ is set
  // The thread has stopped forwarding.
  bool silentSeen_ GUARDED_BY(mu_) = false;
  std::vector<Pair> pairs_;  // used by the thread only
  std::vector<int> mute_;    // used by the thread only: sockets that get nothing
  std::thread thread_;
};

class HangingListener {
 public:
  // Fills the accept queue and checks that a further connect does not
  // complete; fails the test (failSetup) when it cannot.
  HangingListener();
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  int port_ = 0;
  int listenFd_ = -1;
  std::vector<int> fillers_;  // the connections that fill the accept queue
};

}  // namespace vardek::test
