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
// SilentProxy can also lose the replies to chosen Redis commands, a fault a
// real server cannot be made to show on purpose: the command reaches the
// server, which carries it out, and the connection then breaks before its
// reply reaches the client. The proxy reads the commands of a connection
// (arrays of bulk strings, as clients send them) and the server's replies
// (RESP2) in order; the replies before the chosen one are passed on, and at
// the chosen one both ends of that connection are closed. Every other
// connection, and every command before, goes through untouched.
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
#include <deque>
#include <functional>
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

  // A Redis command as a client sent it: its words, the name first.
  using Command = std::vector<std::string>;
  // The replies to the next n commands that match picks are lost (see the
  // top). Read on the connections accepted after the call: call it before
  // the client dials.
  void loseReplies(std::function<bool(const Command&)> match, int n) EXCLUDES(mu_);
  // Replies lost so far.
  int lost() const { return lost_.load(); }

 private:
  // One accepted connection and, while forwarding, its connection to the
  // server; pending holds bytes read from one side not yet written to the
  // other.
  struct Pair {
    int client = -1;
    int server = -1;
    std::string toServer, toClient;
    // With replies to lose: the commands and replies are read. commands
    // holds the client's bytes not yet read as a whole command, replies the
    // server's bytes not yet read as a whole reply (held back until whole),
    // and losing says of each command still unanswered whether its reply
    // is the one to lose. Once that reply has come, ending is set: the
    // pair closes as soon as the replies before it are written.
    bool watched = false;
    std::string commands, replies;
    std::deque<bool> losing;
    bool ending = false;
  };

  void loop() EXCLUDES(mu_);
  void acceptOne() EXCLUDES(mu_);
  // Moves bytes for the sides poll found ready; false when the pair ended.
  bool pump(Pair& p, short clientEvents, short serverEvents) EXCLUDES(mu_);
  // The reads of pump; false when a side ended.
  bool readSides(Pair& p, short clientEvents, short serverEvents) EXCLUDES(mu_);
  // Reads the whole commands of p.commands, noting which reply to lose.
  void readCommands(Pair& p) EXCLUDES(mu_);
  // Passes the whole replies of p.replies on, up to one to lose.
  void passReplies(Pair& p);

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a pipe that wakes the thread's poll
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> lost_{0};
  Mutex mu_;
  CondVar seen_;  // notified when silentSeen_ is set
  // The thread has stopped forwarding.
  bool silentSeen_ GUARDED_BY(mu_) = false;
  std::function<bool(const Command&)> match_ GUARDED_BY(mu_);
  int toLose_ GUARDED_BY(mu_) = 0;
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
