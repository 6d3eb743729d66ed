// An acknowledging MongoDB sink, a measuring instrument of bench_pipeline:
// it speaks just enough of the MongoDB wire protocol for the driver to
// connect (the legacy OP_QUERY handshake and OP_MSG commands), answers every
// command with success - an insert with n, the number of its documents - and
// stores nothing. Against it
// an insert costs one acknowledged round trip and no storage work, so what a
// benchmark measures beyond that is the cost of the pipeline itself.
//
// Never a store in a test: it keeps no document and checks nothing.
//
// Usage: vardek_mongo_sink <port>   (listens on 127.0.0.1:<port>, one thread
// per connection, until killed)
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

void put32(std::string* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

bool readAll(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The answer to a handshake: a standalone server of wire version 13, without
// sessions (no logicalSessionTimeoutMinutes), so the driver sends none.
void appendHello(bson_t* doc) {
  BSON_APPEND_BOOL(doc, "helloOk", true);
  BSON_APPEND_BOOL(doc, "ismaster", true);
  BSON_APPEND_BOOL(doc, "isWritablePrimary", true);
  BSON_APPEND_INT32(doc, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(doc, "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(doc, "maxWriteBatchSize", 100000);
  BSON_APPEND_INT32(doc, "minWireVersion", 0);
  BSON_APPEND_INT32(doc, "maxWireVersion", 13);
}

// The number of documents an insert command carries in its body.
int32_t documentCount(const bson_t* cmd) {
  bson_iter_t it;
  bson_iter_t list;
  int32_t n = 0;
  if (bson_iter_init_find(&it, cmd, "documents") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &list)) {
    while (bson_iter_next(&list)) ++n;
  }
  return n;
}

// The reply document to the command document of len bytes at data; its name
// is its first key.
void answer(const uint8_t* data, size_t len, bson_t* reply) {
  bson_t doc;
  bson_iter_t it;
  std::string cmd;
  if (bson_init_static(&doc, data, len) && bson_iter_init(&it, &doc) && bson_iter_next(&it)) {
    cmd = bson_iter_key(&it);
  }
  if (cmd == "hello" || cmd == "isMaster" || cmd == "ismaster") appendHello(reply);
  if (cmd == "insert") BSON_APPEND_INT32(reply, "n", documentCount(&doc));
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
}

void serve(int fd) {
  std::vector<uint8_t> msg;
  uint8_t header[16];
  while (readAll(fd, header, sizeof header)) {
    const int32_t length = le32(header);
    const int32_t requestId = le32(header + 4);
    const int32_t opCode = le32(header + 12);
    if (length < 16 || length > 64 * 1024 * 1024) break;
    msg.resize(static_cast<size_t>(length) - 16);
    if (!readAll(fd, msg.data(), msg.size())) break;

    bson_t reply = BSON_INITIALIZER;
    std::string out;
    if (opCode == kOpMsg) {
      // flagBits, then section kind 0: the command document.
      if (msg.size() < 5 + 4 || msg[4] != 0) break;
      const uint8_t* body = msg.data() + 5;
      const uint32_t flags = static_cast<uint32_t>(le32(msg.data()));
      answer(body, static_cast<size_t>(le32(body)), &reply);
      if ((flags & 2u) != 0) {  // moreToCome: no answer wanted
        bson_destroy(&reply);
        continue;
      }
      put32(&out, 0);  // length, set below
      put32(&out, requestId + 1);
      put32(&out, requestId);
      put32(&out, kOpMsg);
      put32(&out, 0);  // flagBits
      out.push_back(0);
    } else if (opCode == kOpQuery) {
      // flags, the full collection name, skip, return: then the query.
      const auto nameEnd = std::find(msg.begin() + 4, msg.end(), uint8_t{0});
      const size_t query = static_cast<size_t>(nameEnd - msg.begin()) + 1 + 8;
      if (query + 4 > msg.size()) break;
      answer(msg.data() + query, static_cast<size_t>(le32(msg.data() + query)), &reply);
      put32(&out, 0);
      put32(&out, requestId + 1);
      put32(&out, requestId);
      put32(&out, kOpReply);
      put32(&out, 0);  // responseFlags
      put32(&out, 0);  // cursorID, 8 bytes
      put32(&out, 0);
      put32(&out, 0);  // startingFrom
      put32(&out, 1);  // numberReturned
    } else {
      break;
    }
    out.append(reinterpret_cast<const char*>(bson_get_data(&reply)), reply.len);
    bson_destroy(&reply);
    const auto total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
      out[static_cast<size_t>(i)] = static_cast<char>((total >> (8 * i)) & 0xff);
    if (!writeAll(fd, out)) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vardek_mongo_sink <port>\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1024) != 0) {
    std::perror("vardek_mongo_sink: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
