/*
 * Sits between MongoDB clients and a server on loopback, copying the bytes of both directions as
 * it passes them on. The acceptor thread pairs each client with an upstream connection of its own,
 * gives the pair one slot in sent_ and received_, and hands it to a relay thread that runs until
 * either side ends or stop_ is set. The slots are guarded by mu_, so a test may read them while
 * traffic goes on. Messages are taken apart only when commands() is called; the relaying itself
 * merely looks for inserts whose replies are to be lost.
 */
#include "support/recording_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vardek::test {
namespace {

constexpr int32_t kOpMsg = 2013;

// Reads the highest byte first, so DD 07 00 00 gives 7 << 8 | 0xDD = 2013. The cast keeps bytes
// from 0x80 up from being sign-extended over the rest. The caller makes sure that four bytes
// follow at.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

RecordingRelay::RecordingRelay(int upstreamPort) : upstream_(upstreamPort) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "relay: " << std::strerror(errno);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the shutdown wakes the blocked accept, and only once the acceptor has ended
// can pipes_ be walked without a lock. The relay threads see stop_ when their poll returns, within
// 100 ms on an idle connection.
RecordingRelay::~RecordingRelay() {
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  acceptor_.join();
  for (auto& t : pipes_) t.join();
}

std::string RecordingRelay::sent() {
  MutexLock lock(mu_);
  std::string all;
  for (const std::string& s : sent_) all += s;
  return all;
}

std::string RecordingRelay::received() {
  MutexLock lock(mu_);
  std::string all;
  for (const std::string& s : received_) all += s;
  return all;
}

std::vector<std::string> RecordingRelay::commands() {
  std::vector<std::string> out;
  MutexLock lock(mu_);
  for (const std::string& s : sent_) {
    // header (length, request id, response to, op code), then for OP_MSG the
    // flag bits and the sections; section kind 0 holds the command document.
    for (size_t at = 0; at + 16 <= s.size();) {
      const uint32_t length = le32(s, at);
      if (length < 16 || at + length > s.size()) break;
      // 26 bytes is the least that can hold a command: header 16, flags 4, section kind 1, empty
      // BSON document 5. For that message the section starts at 20 with size 5, which counts its
      // own four length bytes, so the next would start at 26, the end.
      if (static_cast<int32_t>(le32(s, at + 12)) == kOpMsg && length >= 16 + 4 + 1 + 5) {
        const bool checksum = (le32(s, at + 16) & 1u) != 0;
        const size_t end = at + length - (checksum ? 4 : 0);
        for (size_t sec = at + 20; sec + 5 <= end;) {
          const char kind = s[sec];
          const uint32_t size = le32(s, sec + 1);
          if (kind == 0) out.push_back(s.substr(sec + 1, size));
          sec += 1 + size;
        }
      }
      at += length;
    }
  }
  return out;
}

void RecordingRelay::acceptLoop() {
  for (;;) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstream_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      close(server);
      continue;
    }
    size_t slot = 0;
    {
      MutexLock lock(mu_);
      slot = sent_.size();
      sent_.emplace_back();
      received_.emplace_back();
    }
    pipes_.emplace_back([this, client, server, slot] { relay(client, server, slot); });
  }
}

void RecordingRelay::relay(int client, int server, size_t slot) {
  // An insert command's document begins with its "insert" string element.
  static const std::string kInsert("\x02insert\0", 8);
  char buf[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool insertSent = false;  // an insert went out and its reply is still due
  while (!stop_) {
    if (poll(fds, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
      } else if (i == 1 && insertSent && drops_.fetch_sub(1) > 0) {
        // The budget is drawn on only while an insert's reply is due, so replies to other commands
        // pass and use up nothing. The lost reply is not recorded in received_ either.
        ++dropped_;
        done = true;
      } else if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
        done = true;
      } else if (i == 0) {
        const std::string chunk(buf, static_cast<size_t>(n));
        insertSent = drops_.load() > 0 && chunk.find(kInsert) != std::string::npos;
        MutexLock lock(mu_);
        sent_[slot].append(chunk);
      } else {
        insertSent = false;
        MutexLock lock(mu_);
        received_[slot].append(buf, static_cast<size_t>(n));
      }
    }
    if (done) break;
  }
  close(client);
  close(server);
}

}  // namespace vardek::test
