// Each connection's thread waits in ppoll(2) on its two sockets, with a
// timeout that ends when the oldest waiting chunk falls due (ppoll's
// nanoseconds and a timer slack of one microsecond keep delays of a few
// hundred microseconds true). A chunk is what one read gave, stamped with
// its arrival; it is written out once its delay has passed, in order. The
// timeout is at most kWakeMs, so a thread sees stop and resume soon.
#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "support/server_process.h"

namespace vardek::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWakeMs = 10;
constexpr size_t kMaxWaiting = 4 << 20;  // bytes waiting per direction before reading stops

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sending side closed
};

// One direction of a connection: what came in on from, on its way to to.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> waiting;
  size_t waitingBytes = 0;
  bool ended = false;  // from closed; nothing more is read

  // Reads what from has; false once from has closed or failed.
  bool take(Clock::time_point due) {
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      waiting.push_back(Chunk{due, {}});
      ended = true;
      return false;
    }
    waiting.push_back(Chunk{due, std::string(buf, static_cast<size_t>(n))});
    waitingBytes += static_cast<size_t>(n);
    return true;
  }

  // Writes the chunks that are due; false when the pair must end (a close
  // passed on, or a write failed).
  bool deliver(Clock::time_point now) {
    while (!waiting.empty() && waiting.front().due <= now) {
      Chunk& c = waiting.front();
      if (c.bytes.empty()) return false;
      const ssize_t n = ::send(to, c.bytes.data(), c.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.bytes.erase(0, static_cast<size_t>(n));
      waitingBytes -= static_cast<size_t>(n);
      if (!c.bytes.empty()) return true;
      waiting.pop_front();
    }
    return true;
  }

  // Due but not yet taken by a full socket: wait for room, not for time.
  bool blocked(Clock::time_point now) const {
    return !waiting.empty() && waiting.front().due <= now;
  }
};

}  // namespace

DelayProxy::DelayProxy(int targetPort, std::chrono::microseconds oneWay)
    : targetPort_(targetPort), oneWayUs_(oneWay.count()) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) failSetup(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, SOMAXCONN) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failSetup(std::string("listen on loopback: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  MutexLock lock(mu_);
  for (Pair& p : pairs_) p.thread.join();
}

void DelayProxy::joinEnded() {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = pairs_.erase(it);
  }
}

std::string DelayProxy::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void DelayProxy::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kWakeMs) < 0 && errno != EINTR) return;
    if (stopping_.load()) return;
    if ((p.revents & POLLIN) == 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    MutexLock lock(mu_);
    joinEnded();
    Pair& pair = pairs_.emplace_back();
    pair.thread = std::thread([this, client, server, &pair] {
      pump(client, server);
      pair.done = true;
    });
  }
}

void DelayProxy::pump(int client, int server) {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  Direction up{client, server, {}, 0, false};    // requests
  Direction down{server, client, {}, 0, false};  // answers
  bool serverSpokeLast = true;                   // a first request opens a burst
  bool open = true;
  bool waits = false;  // counted in waiting_
  while (open && !stopping_.load()) {
    Clock::time_point now = Clock::now();
    const bool held = held_.load();
    if (!held) open = up.deliver(now) && down.deliver(now);
    if (!open) break;
    if (waits != (up.waitingBytes + down.waitingBytes > 0)) {
      waits = !waits;
      waiting_ += waits ? 1 : -1;
    }
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(kWakeMs));
    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
    for (Direction* d : {&up, &down}) {
      pollfd& in = fds[d == &up ? 0 : 1];
      pollfd& out = fds[d == &up ? 1 : 0];
      if (!d->ended && d->waitingBytes < kMaxWaiting) in.events |= POLLIN;
      if (held || d->waiting.empty()) continue;
      if (d->blocked(now)) {
        out.events |= POLLOUT;
      } else {
        wait = std::min(wait, std::chrono::nanoseconds(d->waiting.front().due - now));
      }
    }
    // A socket with nothing asked of it is left out, or a hang-up that has
    // been read already would end every wait at once.
    for (pollfd& p : fds) p.fd = p.events == 0 ? -1 : p.fd;
    const auto ns = wait.count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(fds, 2, &ts, nullptr) < 0 && errno != EINTR) break;
    now = Clock::now();
    if (!up.ended && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const size_t before = up.waitingBytes;
      up.take(now + std::chrono::microseconds(oneWayUs_.load()));
      if (up.waitingBytes > before && serverSpokeLast) ++bursts_;
      if (up.waitingBytes > before) serverSpokeLast = false;
    }
    if (!down.ended && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const size_t before = down.waitingBytes;
      down.take(now + std::chrono::microseconds(oneWayUs_.load()));
      if (down.waitingBytes > before) serverSpokeLast = true;
    }
  }
  if (waits) --waiting_;
  ::close(client);
  ::close(server);
}

}  // namespace vardek::test
