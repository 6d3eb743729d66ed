/*
 * Catches what code under test emits, either on standard output and the log through temporary
 * files, or over TCP through a small listener. The listener's constructor binds the socket and
 * starts a thread that takes one connection at a time, collects its bytes, reacts as the mode
 * demands, closes it and appends the bytes to a list guarded by a mutex. A pipe ends the thread:
 * each poll watches it beside a socket.
 */
#include "support/capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/logger.h"

namespace vardek::test {
namespace {

// The Content-Length of a request's header block, 0 when it has none.
size_t contentLength(const std::string& head) {
  // The search starts at the first line break, so the request line is never taken for a header.
  // For "POST / HTTP/1.1\r\nContent-Length: 12" strtoul skips the space and gives 12.
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    constexpr const char* kName = "content-length:";
    if (strncasecmp(head.c_str() + pos, kName, std::strlen(kName)) == 0) {
      return std::strtoul(head.c_str() + pos + std::strlen(kName), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

std::string CaptureServer::httpAnswer(const std::string& statusLine) {
  return statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

namespace {

int tempFile() {
  char path[] = "/tmp/vardek-capture-XXXXXX";
  int fd = ::mkstemp(path);
  // With its name gone, the file lives only as long as its open descriptors, so nothing stays
  // behind in /tmp.
  if (fd >= 0) ::unlink(path);
  return fd;
}

// Rewinds first, because a descriptor made by dup2 shares its offset with the original, which
// therefore stands at the end of what was written.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

Output captureOutput(const std::function<void()>& fn) {
  int outFile = tempFile();
  int logFile = tempFile();
  int savedOut = ::dup(STDOUT_FILENO);
  int savedLog = logFd();
  if (outFile < 0 || logFile < 0 || savedOut < 0) {
    ADD_FAILURE() << "captureOutput: " << std::strerror(errno);
    return {};
  }
  ::dup2(outFile, STDOUT_FILENO);
  setLogFd(logFile);
  fn();
  setLogFd(savedLog == STDERR_FILENO ? -1 : savedLog);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  Output result{readAll(outFile), readAll(logFile)};
  ::close(outFile);
  ::close(logFile);
  return result;
}

CaptureServer::CaptureServer(Mode mode, std::string answer, int port)
    : mode_(mode), answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  int one = 1;
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname replaces the requested port, possibly 0, with the one the kernel assigned. A
  // failure leaves port_ at 0 and no thread running.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "capture server: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CaptureServer::~CaptureServer() {
  // The byte is never read, so the pipe stays readable and every later poll sees it too. The
  // thread must end before its descriptors are closed, since it still uses them.
  if (stopPipe_[1] >= 0) {
    char c = 'x';
    (void)!::write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string CaptureServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> CaptureServer::received() {
  MutexLock lock(mu_);
  return received_;
}

std::vector<std::string> CaptureServer::waitFor(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (received_.size() < n) {
    if (!cv_.waitUntil(lock, deadline)) break;
  }
  return received_;
}

// Reads from fd until the stop pipe fires, the peer closes, or (in the HTTP
// modes) one whole request has arrived.
std::string CaptureServer::readRequest(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (mode_ != Mode::ReadToClose) {
      // With the blank line at offset 40 and a Content-Length of 5, the request is whole at 40 + 4
      // + 5 = 49 bytes.
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && data.size() >= end + 4 + contentLength(data.substr(0, end))) {
        return data;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return data;
    }
    if (fds[1].revents != 0) return data;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

void CaptureServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data = readRequest(fd);
    if (mode_ == Mode::Answer) {
      (void)!::write(fd, answer_.data(), answer_.size());
    } else if (mode_ == Mode::NeverAnswer) {
      // Hold the connection until the client hangs up or the server stops.
      char buf[256];
      for (;;) {
        pollfd wait[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // After an interrupted poll nothing is known to be readable, and going on to read could
        // block where the stop pipe is not watched.
        if (::poll(wait, 2, -1) < 0 && errno == EINTR) continue;
        if (wait[1].revents != 0 || ::read(fd, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(fd);
    {
      // Recording comes after close, so a connection that waitFor() counts is already closed on
      // this side. Data cut short by the stop is recorded too.
      MutexLock lock(mu_);
      received_.push_back(std::move(data));
    }
    cv_.notifyAll();
  }
}

}  // namespace vardek::test
