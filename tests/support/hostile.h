// Small hostile servers for the faults a real server cannot be made to show.
//
// RespFake speaks just enough RESP to answer the commands of the workers: it
// reads each command (an array of bulk strings) and answers with raw bytes,
// the ones scripted for that command first, in order, then the command's
// default (spop nil, lrange an empty array, lrem/sadd/expire/scard an
// integer, PING +PONG). So a test can answer one command with +OK, +QUEUED,
// an integer or a bulk string, and every other as a server would. The
// scripts of the popped users' records (stores/redis_popped.h) go by the
// names "pop", "putback", "renew" and "recover" (the batch pop and the
// clearing answer an empty array by default, the recovery too, the put-back
// an integer); any other script is answered as an unknown command.
//
// RespHandled leaves every answer to the test (below).
//
// TrickleProxy forwards every connection to a real server on a loopback
// port, the client's bytes at once, and the server's one byte per interval
// once the connection trickles: from the start (Redis), or from the first
// MongoDB insert command the client sends on it (so the dial and the
// handshakes pass at full speed). With AnswerInsertsN0 it does not pass an
// insert on at all and answers it itself with {ok: 1, n: 0}: an answer that
// stores nothing.
//
// Each runs threads of its own and is stopped, every socket closed, by its
// destructor; used from one test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vardek::test {

// The loop of one listening socket: a thread that accepts and hands each
// connection to serve() on a thread of its own; stop() ends them all.
class Listener {
 public:
  Listener();
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

 protected:
  // Starts accepting; the derived constructor calls it last.
  void start();
  // Shuts every socket down and joins every thread; the derived destructor
  // calls it first.
  void stop() EXCLUDES(mu_);
  // Registers a socket for stop's shutdown.
  void keep(int fd) EXCLUDES(mu_);
  bool stopping() const { return stopping_.load(); }
  virtual void serve(int client) = 0;

 private:
  void acceptLoop() EXCLUDES(mu_);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

class RespFake : public Listener {
 public:
  RespFake() { start(); }
  ~RespFake() override { stop(); }

  // The next answers to command (lower case), raw RESP, before its default.
  void script(const std::string& command, std::vector<std::string> replies) EXCLUDES(mu_);
  // How many times command was received.
  int received(const std::string& command) EXCLUDES(mu_);

 private:
  void serve(int client) override;
  std::string answer(const std::string& command) EXCLUDES(mu_);

  Mutex mu_;
  std::map<std::string, std::deque<std::string>> scripted_ GUARDED_BY(mu_);
  std::map<std::string, int> received_ GUARDED_BY(mu_);
};

// RespHandled answers each command with what the test's handler returns for
// it (raw RESP), the command's words as sent, on the thread of its
// connection. A handler may wait, holding back that connection's reply
// while the others go on: for a fault that lies in the order in which the
// replies of several connections arrive. It must not wait past the end of
// the test's run, since the destructor joins the connections' threads.
class RespHandled : public Listener {
 public:
  using Handler = std::function<std::string(const std::vector<std::string>& command)>;
  explicit RespHandled(Handler handler) : handler_(std::move(handler)) { start(); }
  ~RespHandled() override { stop(); }

 private:
  void serve(int client) override;

  const Handler handler_;
};

class TrickleProxy : public Listener {
 public:
  enum class Mode { TrickleAll, TrickleAfterInsert, AnswerInsertsN0 };
  TrickleProxy(int targetPort, Mode mode, std::chrono::milliseconds perByte);
  ~TrickleProxy() override { stop(); }

  // MongoDB insert commands seen so far.
  int inserts() const { return inserts_.load(); }

 private:
  void serve(int client) override;
  // Client to server, message by message for MongoDB; false at the end.
  void upstream(int client, int server, std::atomic<bool>* trickle, Mutex* clientMu);

  const int targetPort_;
  const Mode mode_;
  const std::chrono::milliseconds perByte_;
  std::atomic<int> inserts_{0};
};

}  // namespace vardek::test
