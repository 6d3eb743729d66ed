#include "report/xymon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/address.h"
#include "base/logger.h"
#include "base/quote.h"

namespace vardek {
namespace {

constexpr std::string_view kDefaultPort = "1984";

// Closes the socket on every way out.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// host:port split at the last colon; a bracketed host loses its brackets, and
// an unbracketed host that still holds a colon, or a port number beyond
// 65535, is refused.
Error checkedHostPort(std::string_view server, std::string* host, std::string* port) {
  HostPort hp;
  if (!splitHostPort(server, &hp)) return Error("missing port in address");
  if (!hp.bracketed && hp.host.find(':') != std::string_view::npos) {
    return Error("too many colons in address");
  }
  const std::string_view p = hp.port;
  // The resolver would take a number above 65535 modulo 65536 and connect to
  // another port; a name such as "bbd" stays for the resolver to look up.
  const bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  if (int number = 0; digits && !portNumber(p, &number)) return Error("invalid port");
  *host = hp.host;
  *port = p;
  return {};
}

// Connects fd within limitMs: a non-blocking connect, a poll for its end, and
// the socket back to blocking with the same limit as its send timeout.
Error connectWithin(int fd, const sockaddr* addr, socklen_t len, int limitMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error(fmt::format("connect: {}", std::strerror(errno)));
  }
  if (::connect(fd, addr, len) < 0) {
    if (errno != EINPROGRESS) return Error(fmt::format("connect: {}", std::strerror(errno)));
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) break;
      if (n == 0) return Error(fmt::format("connect: i/o timeout after {}s", limitMs / 1000));
      if (errno != EINTR) return Error(fmt::format("connect: {}", std::strerror(errno)));
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) soErr = errno;
    if (soErr != 0) return Error(fmt::format("connect: {}", std::strerror(soErr)));
  }
  timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
  if (::fcntl(fd, F_SETFL, flags) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
    return Error(fmt::format("connect: {}", std::strerror(errno)));
  }
  return {};
}

// Connects to server, trying every address the name resolves to in turn.
Error dial(const std::string& server, Socket* sock) {
  std::string host;
  std::string port;
  if (Error e = checkedHostPort(server, &host, &port); !e.ok()) {
    return Error(fmt::format("dial tcp {}: {}", maskedAddress(server), e.message()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Error(fmt::format("dial tcp {}: lookup {}: {}", maskedAddress(server),
                             maskedText(host, server), gai_strerror(rc)));
  }
  std::string reason = "no address found";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sock->reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock->fd() < 0) {
      reason = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    if (Error e = connectWithin(sock->fd(), ai->ai_addr, ai->ai_addrlen, kXymonTimeoutMs);
        !e.ok()) {
      reason = e.message();
      sock->reset(-1);
      continue;
    }
    ::freeaddrinfo(found);
    return {};
  }
  ::freeaddrinfo(found);
  return Error(fmt::format("dial tcp {}: {}", maskedAddress(server), reason));
}

// A failure line, on standard output, in the log and in the journal.
void logFailure(std::string_view what, const Error& e) {
  std::string line = fmt::format("{}{}\n", what, e.message());
  writeOut(line);
  logLine(line);
  tellJournal(line);
}

}  // namespace

std::string statusMessage(std::string_view hostname, int64_t errors, int64_t logins, TimePoint now,
                          const std::optional<std::string>& failure) {
  std::string host(hostname);
  for (char& c : host) {
    if (c == '.') c = ',';
  }
  bool green = errors < 1;
  const char* colour = failure ? "red" : green ? "green" : "yellow";
  std::string msg =
      fmt::format("status {}.vardek {} {} \n\r{}: {}", host, colour, standardTime(now),
                  green ? "logins" : "errors", green ? logins : errors);
  if (failure) msg += fmt::format("\n{}", *failure);
  return msg;
}

void sendStatus(const ReportTarget& to, const RunTotals& totals) {
  const int64_t logins = totals.err < 1 ? totals.log : 0;
  std::string msg = statusMessage(to.hostname, totals.err, logins, nowTime(), totals.failure);
  if (to.debug) writeOut(spaced("Sending: ", msg));
  // An undelivered status is logged by xymonSend and changes nothing else:
  // the run's status does not depend on its report.
  (void)xymonSend(to.xymon, msg);
}

namespace {

// The address with the default port added when it names none.
std::string serverOf(std::string_view address) {
  std::string server(address);
  // A host without a port, a bracketed IPv6 address included, gets the
  // default one.
  if (server.find(':') == std::string::npos || (server.starts_with('[') && server.ends_with(']'))) {
    server += fmt::format(":{}", kDefaultPort);
  }
  return server;
}

}  // namespace

Error checkXymon(std::string_view address) {
  Socket sock;
  return dial(serverOf(address), &sock);
}

Error xymonSend(std::string_view address, std::string_view msg) {
  const std::string server = serverOf(address);

  Socket sock;
  if (Error e = dial(server, &sock); !e.ok()) {
    logFailure("xymon connect error: ", e);
    return e;
  }
  ssize_t n;
  do {
    n = ::send(sock.fd(), msg.data(), msg.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != msg.size()) {
    const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    Error e(fmt::format("write tcp {}: {}", maskedAddress(server),
                        timedOut ? fmt::format("i/o timeout after {}s", kXymonTimeoutMs / 1000)
                        : n < 0  ? std::string(std::strerror(errno))
                                 : std::string("short write")));
    logFailure("xymon write error: ", e);
    return e;
  }
  return {};
}

}  // namespace vardek
