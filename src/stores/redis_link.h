// One link to one Redis node: the hiredis context, whose reader parses the
// replies and whose output buffer holds the commands appended, over a
// transport that carries the bytes, in the clear or by TLS.
//
// hiredis 0.14 dials the TCP connection and keeps its buffers; it never
// reads or writes the socket itself here: every read and write of a link
// goes through its transport, which feeds the reader (redisReaderFeed) and
// drains the output buffer. A transport error is recorded in the context as
// hiredis records its own (err, errstr), so the callers see one kind of
// failure whatever carries the bytes. A TLS link's socket is non-blocking:
// its reads return what has come, and its writes wait for room up to the
// send limit, as a plain blocking write does under SO_SNDTIMEO.
//
// The link owns both: its destructor frees the TLS session and then the
// context, which closes the socket. Used by one thread at a time, except
// fd(), which the pool reads under its own lock to shut a socket down.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "stores/redis_address.h"

struct redisContext;

namespace vardek {

// What carries a link's bytes. Each call follows the contract of hiredis'
// redisBufferRead and redisBufferWrite: REDIS_OK, or REDIS_ERR with the
// error recorded in c.
class RedisTransport {
 public:
  virtual ~RedisTransport() = default;
  // Reads what has come (no wait once poll showed the socket readable)
  // into c's reader.
  virtual int read(redisContext* c) = 0;
  // Writes from c's output buffer; *done once it is empty.
  virtual int write(redisContext* c, int* done) = 0;
  // Bytes taken from the socket but not yet handed to the reader: a read
  // needs no poll first.
  virtual bool buffered() const = 0;
  // Nothing has come on the socket (no bytes of the protocol, no hang-up).
  virtual bool quiet(redisContext* c) = 0;
  // The longest one write waits for room.
  virtual bool setSendLimit(redisContext* c, int ms) = 0;
  // "TLS 1.3, peer <name> verified", or empty in the clear.
  virtual std::string describe() const = 0;
};

class RedisLink {
 public:
  RedisLink(redisContext* c, std::unique_ptr<RedisTransport> io);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  redisContext* ctx() const { return ctx_; }
  int fd() const;
  RedisTransport& io() const { return *io_; }
  // Another transport over the same socket (a TLS session once its
  // handshake is done).
  void setTransport(std::unique_ptr<RedisTransport> io) { io_ = std::move(io); }

 private:
  redisContext* ctx_;
  std::unique_ptr<RedisTransport> io_;
};

// The whole milliseconds left until due, rounded up; 0 once it passed.
int millisLeft(std::chrono::steady_clock::time_point due);

// The bytes of c in the clear: hiredis' own read and write.
std::unique_ptr<RedisTransport> plainTransport();

// The TLS handshake over c's connected socket to host (the name of the
// address, checked against the certificate unless tls allows an invalid
// one, and sent as SNI when it is no IP address), done by due. Verifies the
// server's certificate against the system's CAs or tls.caFile; shows
// tls.certKeyFile when given. The errors are one line, "dial tls <shown>:
// <the reason OpenSSL gives>".
Error startTls(redisContext* c, const RedisTls& tls, const std::string& host,
               const std::string& shown, std::chrono::steady_clock::time_point due,
               std::unique_ptr<RedisTransport>* out);

}  // namespace vardek
