// One blocking thread per connection: it reads the socket into a buffer,
// cuts whole commands off its front and answers each before it reads on, so
// one connection's replies keep their order as at a real server.
#include "support/scripted_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "support/server_process.h"

namespace vardek::test {
namespace {

// The number after the marker at pos up to its CRLF; pos moves past it.
std::optional<long> header(const std::string& buf, size_t* pos, char marker) {
  if (*pos >= buf.size() || buf[*pos] != marker) return std::nullopt;
  const size_t end = buf.find("\r\n", *pos);
  if (end == std::string::npos) return std::nullopt;
  const long n = std::stol(buf.substr(*pos + 1, end - *pos - 1));
  *pos = end + 2;
  return n;
}

// Cuts one whole command off the front of buf; none while it is not all in.
std::optional<std::vector<std::string>> takeCommand(std::string* buf) {
  size_t pos = 0;
  const std::optional<long> words = header(*buf, &pos, '*');
  if (!words) return std::nullopt;
  std::vector<std::string> cmd;
  for (long i = 0; i < *words; ++i) {
    const std::optional<long> len = header(*buf, &pos, '$');
    if (!len || pos + static_cast<size_t>(*len) + 2 > buf->size()) return std::nullopt;
    cmd.push_back(buf->substr(pos, static_cast<size_t>(*len)));
    pos += static_cast<size_t>(*len) + 2;
  }
  buf->erase(0, pos);
  return cmd;
}

bool writeAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ScriptedRedis::ScriptedRedis(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failSetup(std::string("scripted redis: listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread(&ScriptedRedis::acceptLoop, this);
}

ScriptedRedis::~ScriptedRedis() {
  stopping_.store(true);
  // Wakes the accept and every read with an end of their own.
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    MutexLock lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  MutexLock lock(mu_);
  for (int fd : fds_) ::close(fd);
}

std::string ScriptedRedis::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedRedis::bulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

void ScriptedRedis::acceptLoop() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    MutexLock lock(mu_);
    fds_.push_back(fd);
    conns_.emplace_back(&ScriptedRedis::serve, this, fd);
  }
}

void ScriptedRedis::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    while (std::optional<std::vector<std::string>> cmd = takeCommand(&buf)) {
      if (!writeAll(fd, handler_(*cmd))) return;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vardek::test
