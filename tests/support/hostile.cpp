/*
 * Runs small servers on loopback that answer a client with scripted replies or at a crawl. A
 * Listener accepts connections on one thread and gives each its own thread, which runs the derived
 * class's serve(). RespFake and RespHandled read RESP commands there and write back raw reply
 * bytes, while TrickleProxy passes traffic to a server and slows its replies or answers inserts
 * itself. stop() wakes the blocked threads by shutting their sockets down, joins them and only
 * then closes the descriptors.
 */
#include "support/hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "stores/redis_popped.h"
#include "support/server_process.h"

namespace vardek::test {
namespace {

bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into a false return; SIGPIPE would by default
// end the whole test program.
bool writeFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One RESP line without its "\r\n"; false at the end of the stream.
bool readLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  // Reading byte by byte takes nothing past the line, so readCommand can read the payload straight
  // from fd.
  while (readFull(fd, &c, 1)) {
    if (c == '\n' && !line->empty() && line->back() == '\r') {
      line->pop_back();
      return true;
    }
    *line += c;
  }
  return false;
}

// The count after a RESP line's type byte; -1 when there is none.
long countOf(const std::string& line, char type) {
  // With type '*', "*3" gives 3, while "*", "*3x" and "*-1" give -1. The upper bound limits what
  // readCommand allocates.
  if (line.size() < 2 || line[0] != type) return -1;
  char* end = nullptr;
  const long n = std::strtol(line.c_str() + 1, &end, 10);
  return *end == '\0' && n >= 0 && n < (1L << 20) ? n : -1;
}

// One command: an array of bulk strings; false at the end or on garbage.
bool readCommand(int fd, std::vector<std::string>* args) {
  std::string line;
  if (!readLine(fd, &line)) return false;
  const long items = countOf(line, '*');
  // An empty array also ends the connection, so callers can rely on args[0].
  if (items <= 0) return false;
  args->assign(static_cast<size_t>(items), "");
  for (std::string& a : *args) {
    if (!readLine(fd, &line)) return false;
    const long size = countOf(line, '$');
    if (size < 0) return false;
    // The payload is read by length together with its "\r\n", which is then cut off: "$3" reads
    // five bytes. It may therefore hold newlines or NULs.
    a.resize(static_cast<size_t>(size) + 2);
    if (!readFull(fd, a.data(), a.size())) return false;
    a.resize(a.size() - 2);
  }
  return !args->empty();
}

// Little-endian: the bytes dd 07 00 00 give 2013. The caller makes sure that four bytes are there.
int32_t int32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<int32_t>(v);
}

void putInt32(std::string* b, int32_t v) {
  for (int i = 0; i < 4; ++i) *b += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
}

constexpr int32_t kOpMsg = 2013;

// Whether a MongoDB message is an OP_MSG whose body's first key is "insert".
bool isInsert(const std::string& m) {
  // header (16), flags (4), section kind 0 (1), body length (4), type (1), key
  return m.size() > 32 && int32At(m, 12) == kOpMsg && m[20] == 0 &&
         std::strncmp(m.data() + 26, "insert", 7) == 0;
}

// The OP_MSG answer {ok: 1.0, n: 0} to the request with id requestId.
std::string storedNothing(int32_t requestId) {
  std::string body;
  body += '\x01';
  // The explicit length keeps the NUL that ends a BSON key.
  body += std::string("ok\0", 3);
  const double one = 1.0;
  body.append(reinterpret_cast<const char*>(&one), sizeof one);
  body += '\x10';
  body += std::string("n\0", 2);
  putInt32(&body, 0);
  std::string doc;
  // A BSON length counts itself and the closing NUL: the body has 12 + 7 = 19 bytes, so this is
  // 24, and the whole message below is 45.
  putInt32(&doc, static_cast<int32_t>(4 + body.size() + 1));
  doc += body;
  doc += '\0';
  std::string msg;
  putInt32(&msg, static_cast<int32_t>(16 + 4 + 1 + doc.size()));
  putInt32(&msg, 4711);
  // The responseTo field, by which the client matches the answer to its request.
  putInt32(&msg, requestId);
  putInt32(&msg, kOpMsg);
  putInt32(&msg, 0);
  msg += '\0';
  msg += doc;
  return msg;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// ---- Listener --------------------------------------------------------------

Listener::Listener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one, which getsockname reads back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failSetup(std::string("listen on loopback: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
}

// Joins nothing: stop() must have run after a start(), since destroying a joinable std::thread
// terminates the program.
Listener::~Listener() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string Listener::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void Listener::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Hands fd over to the listener: stop() shuts it down and closes it, so serve() must not close it.
void Listener::keep(int fd) {
  MutexLock lock(mu_);
  fds_.push_back(fd);
}

void Listener::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || stopping()) {
      if (client >= 0) ::close(client);
      return;
    }
    MutexLock lock(mu_);
    fds_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void Listener::stop() {
  // Set before the shutdown, so that the acceptor, once woken, sees it and serves no further
  // connection.
  stopping_.store(true);
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined first, so that no serving thread is added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    // Only shut down here, which ends blocked reads. Closing now would let the kernel reuse a
    // number that a serving thread still holds.
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins run without mu_, which a serving thread may need in keep();
    // joining under the lock could deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(mu_);
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
}

// ---- RespFake --------------------------------------------------------------

void RespFake::script(const std::string& command, std::vector<std::string> replies) {
  // Replies are raw RESP bytes, queued per command behind those already there.
  MutexLock lock(mu_);
  for (std::string& r : replies) scripted_[command].push_back(std::move(r));
}

int RespFake::received(const std::string& command) {
  MutexLock lock(mu_);
  return received_[command];
}

namespace {

// The name RespFake knows a script of the records by; the digest for others.
std::string scriptName(const std::string& sha) {
  const std::vector<std::string> none;
  // Only the digest, the second element of each command, is used, so the other arguments are
  // fillers.
  const std::pair<std::string, std::string> known[] = {
      {popBatchCommand("t", Duration::zero(), 1, none)[1], "pop"},
      {putBackCommand("t", {"u"})[1], "putback"},
      {renewRecordsCommand("t", Duration::zero(), none, none)[1], "renew"},
      {recoverPoppedCommand(1)[1], "recover"},
  };
  for (const auto& [digest, name] : known) {
    if (digest == sha) return name;
  }
  return sha;
}

}  // namespace

// Counts the command, then gives the next scripted reply. Once these run out, the defaults below
// describe a store with nothing to hand out, where writes succeed.
std::string RespFake::answer(const std::string& command) {
  MutexLock lock(mu_);
  ++received_[command];
  std::deque<std::string>& next = scripted_[command];
  if (!next.empty()) {
    std::string r = std::move(next.front());
    next.pop_front();
    return r;
  }
  if (command == "spop") return "$-1\r\n";
  if (command == "lrange" || command == "pop" || command == "renew" || command == "recover") {
    return "*0\r\n";
  }
  if (command == "putback") return ":0\r\n";
  if (command == "lrem" || command == "sadd" || command == "expire" || command == "scard") {
    return ":1\r\n";
  }
  if (command == "ping") return "+PONG\r\n";
  return "-ERR unknown command\r\n";
}

void RespFake::serve(int client) {
  std::vector<std::string> args;
  while (readCommand(client, &args)) {
    std::string name = args[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "evalsha" && args.size() > 1) name = scriptName(args[1]);
    const std::string reply = answer(name);
    if (!writeFull(client, reply.data(), reply.size())) return;
  }
}

// ---- TrickleProxy ----------------------------------------------------------

void RespHandled::serve(int client) {
  // handler_ runs on the connection's own thread, so several connections can call it at the same
  // time.
  std::vector<std::string> args;
  while (readCommand(client, &args)) {
    const std::string reply = handler_(args);
    if (!writeFull(client, reply.data(), reply.size())) return;
  }
}

TrickleProxy::TrickleProxy(int targetPort, Mode mode, std::chrono::milliseconds perByte)
    : targetPort_(targetPort), mode_(mode), perByte_(perByte) {
  // Comes last because the accept thread may serve a connection at once and reads the members set
  // above.
  start();
}

void TrickleProxy::upstream(int client, int server, std::atomic<bool>* trickle, Mutex* clientMu) {
  // Bytes pass through unparsed here, so this mode works for any protocol; the others split the
  // stream into MongoDB messages.
  if (mode_ == Mode::TrickleAll) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) {
      if (!writeFull(server, buf, static_cast<size_t>(n))) break;
    }
    return;
  }
  std::string m(16, '\0');
  while (readFull(client, m.data(), 16)) {
    const int32_t len = int32At(m, 0);
    // The length includes the 16-byte header; a smaller one would make the subtraction below wrap
    // around.
    if (len < 16) break;
    m.resize(static_cast<size_t>(len));
    if (!readFull(client, m.data() + 16, m.size() - 16)) break;
    if (isInsert(m)) {
      inserts_.fetch_add(1);
      // The insert never reaches the server: the client gets a success that reports zero documents
      // stored.
      if (mode_ == Mode::AnswerInsertsN0) {
        const std::string answer = storedNothing(int32At(m, 4));
        MutexLock lock(*clientMu);
        if (!writeFull(client, answer.data(), answer.size())) break;
        continue;
      }
      // Set before the insert is forwarded, so that its reply is already slow. Nothing resets it,
      // so the connection stays slow.
      trickle->store(true);
    }
    if (!writeFull(server, m.data(), m.size())) break;
    m.resize(16);
  }
}

void TrickleProxy::serve(int client) {
  const int server = connectLoopback(targetPort_);
  if (server < 0) return;
  // Lets stop() end a blocked read from the server too.
  keep(server);
  std::atomic<bool> trickle{mode_ == Mode::TrickleAll};
  Mutex clientMu;
  // This thread carries client to server, the calling one the way back. When the client ends, the
  // server is told by the half-close.
  std::thread up([&] {
    upstream(client, server, &trickle, &clientMu);
    ::shutdown(server, SHUT_WR);
  });
  char buf[4096];
  ssize_t n;
  while (!stopping() && (n = ::read(server, buf, sizeof buf)) > 0) {
    bool ok = true;
    for (ssize_t i = 0; ok && i < n && !stopping();) {
      // Read anew on each pass, so a chunk already begun turns to single bytes once an insert goes
      // by.
      const size_t step = trickle.load() ? 1 : static_cast<size_t>(n - i);
      {
        MutexLock lock(clientMu);
        ok = writeFull(client, buf + i, step);
      }
      i += static_cast<ssize_t>(step);
      // Sleeps outside the lock. At 10 ms per byte, a 300-byte reply takes about 3 s.
      if (trickle.load()) std::this_thread::sleep_for(perByte_);
    }
    if (!ok) break;
  }
  ::shutdown(client, SHUT_RDWR);
  // The shutdown above ends the thread's read of client. It must finish before trickle and
  // clientMu, which it uses, go out of scope.
  up.join();
}

}  // namespace vardek::test
