// The proxy is one thread around poll(2): the listening socket, a wake-up
// pipe and, while forwarding, both sockets of every pair. All sockets are
// non-blocking; bytes read from one side wait in the pair's buffer until the
// other side takes them, and a side is read only while its buffer is small,
// so a slow reader slows its writer as a direct connection would. When one
// side of a pair ends (EOF or an error) the proxy closes both, as a direct
// connection would end.
//
// Silence is a flag the thread reads at the top of each round: a silent
// round polls only the listening socket and the pipe, so the pairs' sockets
// are neither read nor written again but stay open until the destructor.
//
// A pair that loses replies reads RESP as well as moving it: the client's
// bytes are copied aside and cut into commands as they come, the server's
// are held until a reply is whole, so that the one to lose is never half
// passed on.
#include "support/silent_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/server_process.h"

namespace vardek::test {
namespace {

constexpr size_t kMaxPending = 1 << 20;  // bytes buffered per direction before reading stops

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket listening on a free loopback port; gives its port.
int listenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) failSetup(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    failSetup("listen on loopback: " + why);
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Starts a non-blocking connect to 127.0.0.1:port; -1 on an immediate failure.
int startConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits up to limitMs for a started connect; true when it completed.
bool connected(int fd, int limitMs) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, limitMs) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Reads what fd has into buf; false on EOF or an error.
bool readInto(int fd, std::string* buf) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf->append(chunk, static_cast<size_t>(n));
      if (buf->size() >= kMaxPending) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes as much of buf as fd takes now; false on an error.
bool writeFrom(int fd, std::string* buf) {
  while (!buf->empty()) {
    const ssize_t n = ::send(fd, buf->data(), buf->size(), MSG_NOSIGNAL);
    if (n > 0) {
      buf->erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

short wanted(const std::string& incoming, const std::string& outgoing) {
  short events = 0;
  if (incoming.size() < kMaxPending) events |= POLLIN;
  if (!outgoing.empty()) events |= POLLOUT;
  return events;
}

// The length of the one RESP2 value at the start of buf; 0 while it is not
// whole. Lines (+ - :), bulk strings ($, -1 for none), arrays (*, -1 for
// none); the Redis clients here speak nothing else.
size_t valueLength(std::string_view buf) {
  const size_t eol = buf.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  const size_t head = eol + 2;
  if (buf[0] != '$' && buf[0] != '*') return head;
  const long long n = std::atoll(std::string(buf.substr(1, eol - 1)).c_str());
  if (n < 0) return head;
  if (buf[0] == '$') {
    const size_t end = head + static_cast<size_t>(n) + 2;
    return end <= buf.size() ? end : 0;
  }
  size_t at = head;
  for (long long i = 0; i < n; ++i) {
    const size_t len = valueLength(buf.substr(at));
    if (len == 0) return 0;
    at += len;
  }
  return at;
}

// The words of the whole command (an array of bulk strings) that buf holds.
std::vector<std::string> commandWords(std::string_view buf) {
  std::vector<std::string> words;
  if (buf.empty() || buf[0] != '*') return words;
  size_t at = buf.find("\r\n") + 2;
  while (at < buf.size() && buf[at] == '$') {
    const size_t eol = buf.find("\r\n", at);
    const auto n =
        static_cast<size_t>(std::atoll(std::string(buf.substr(at + 1, eol - at - 1)).c_str()));
    words.emplace_back(buf.substr(eol + 2, n));
    at = eol + 2 + n + 2;
  }
  return words;
}

}  // namespace

// ---- SilentProxy ----------------------------------------------------------

SilentProxy::SilentProxy(int targetPort, Start start) : targetPort_(targetPort) {
  silent_ = start == Start::Silent;
  listenFd_ = listenLoopback(SOMAXCONN, &port_);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    closeFd(&listenFd_);
    failSetup(std::string("pipe: ") + std::strerror(errno));
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  thread_ = std::thread([this] { loop(); });
}

SilentProxy::~SilentProxy() {
  stopping_ = true;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
  thread_.join();
  for (Pair& p : pairs_) {
    closeFd(&p.client);
    closeFd(&p.server);
  }
  for (int fd : mute_) ::close(fd);
  closeFd(&listenFd_);
  closeFd(&wakeRead_);
  closeFd(&wakeWrite_);
}

std::string SilentProxy::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void SilentProxy::goSilent() {
  silent_ = true;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
  MutexLock lock(mu_);
  while (!silentSeen_) seen_.wait(lock);
}

void SilentProxy::loseReplies(std::function<bool(const Command&)> match, int n) {
  MutexLock lock(mu_);
  match_ = std::move(match);
  toLose_ = n;
}

void SilentProxy::loop() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    const bool silent = silent_.load();
    if (silent) {
      MutexLock lock(mu_);
      silentSeen_ = true;
      seen_.notifyAll();
    }
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    if (!silent) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, wanted(p.toServer, p.toClient), 0});
        fds.push_back({p.server, wanted(p.toClient, p.toServer), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    // A request to go silent that came during poll wins over what poll saw.
    if (stopping_ || silent_.load() != silent) continue;
    if (!silent) {
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        if (pump(p, fds[2 + 2 * i].revents, fds[3 + 2 * i].revents)) {
          kept.push_back(std::move(p));
        } else {
          closeFd(&p.client);
          closeFd(&p.server);
        }
      }
      pairs_ = std::move(kept);
    }
    if (fds[1].revents != 0) acceptOne();
  }
}

void SilentProxy::acceptOne() {
  const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  ++accepted_;
  if (silent_.load()) {
    mute_.push_back(client);
    return;
  }
  Pair p;
  p.client = client;
  {
    MutexLock lock(mu_);
    p.watched = match_ != nullptr;
  }
  p.server = startConnect(targetPort_);
  // The server is on loopback: its connect completes at once or not at all,
  // and a client whose server cannot be reached is closed, as a direct
  // connection would be refused.
  if (p.server < 0 || !connected(p.server, 5000)) {
    closeFd(&p.client);
    closeFd(&p.server);
    return;
  }
  pairs_.push_back(std::move(p));
}

bool SilentProxy::pump(Pair& p, short clientEvents, short serverEvents) {
  if (!p.ending && !readSides(p, clientEvents, serverEvents)) return false;
  if (p.ending) return writeFrom(p.client, &p.toClient) && !p.toClient.empty();
  return writeFrom(p.server, &p.toServer) && writeFrom(p.client, &p.toClient);
}

bool SilentProxy::readSides(Pair& p, short clientEvents, short serverEvents) {
  const short readable = POLLIN | POLLHUP | POLLERR;
  if ((clientEvents & readable) != 0) {
    const size_t before = p.toServer.size();
    if (!readInto(p.client, &p.toServer)) return false;
    if (p.watched) {
      p.commands.append(p.toServer, before);
      readCommands(p);
    }
  }
  if ((serverEvents & readable) != 0) {
    if (!readInto(p.server, p.watched ? &p.replies : &p.toClient)) return false;
    if (p.watched) passReplies(p);
  }
  return true;
}

void SilentProxy::readCommands(Pair& p) {
  size_t at = 0;
  while (at < p.commands.size()) {
    const std::string_view rest = std::string_view(p.commands).substr(at);
    const size_t len = valueLength(rest);
    if (len == 0) break;
    bool lose = false;
    {
      MutexLock lock(mu_);
      if (toLose_ > 0 && match_(commandWords(rest.substr(0, len)))) {
        --toLose_;
        lose = true;
      }
    }
    p.losing.push_back(lose);
    at += len;
  }
  p.commands.erase(0, at);
}

void SilentProxy::passReplies(Pair& p) {
  size_t at = 0;
  while (!p.ending && at < p.replies.size()) {
    const size_t len = valueLength(std::string_view(p.replies).substr(at));
    if (len == 0) break;
    const bool lose = !p.losing.empty() && p.losing.front();
    if (!p.losing.empty()) p.losing.pop_front();
    if (lose) {
      p.ending = true;
      ++lost_;
    } else {
      p.toClient.append(p.replies, at, len);
    }
    at += len;
  }
  p.replies.erase(0, at);
}

// ---- HangingListener ------------------------------------------------------

HangingListener::HangingListener() {
  listenFd_ = listenLoopback(0, &port_);
  // With a backlog of 0 the accept queue holds one connection. Connect until
  // one does not complete within 1.5 s, by which its SYN has been sent twice:
  // the queue is full from then on, since nothing accepts, and the kernel
  // drops every further SYN instead of refusing it.
  for (int i = 0; i < 16; ++i) {
    int fd = startConnect(port_);
    if (fd < 0) break;
    if (!connected(fd, 1500)) {
      ::close(fd);
      return;
    }
    fillers_.push_back(fd);
  }
  for (int fd : fillers_) ::close(fd);
  closeFd(&listenFd_);
  failSetup("the accept queue of a listener with backlog 0 could not be filled");
}

HangingListener::~HangingListener() {
  for (int fd : fillers_) ::close(fd);
  closeFd(&listenFd_);
}

std::string HangingListener::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace vardek::test
