// The link's transports: hiredis' own socket I/O in the clear, and a TLS
// session of OpenSSL's libssl over the same socket.
#include "stores/redis_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
// hiredis 0.14 declares its string buffer functions without C linkage; they
// get it here, before hiredis.h includes them.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "stores/redis_error.h"

namespace vardek {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Records an error in c as hiredis records its own.
int recordError(redisContext* c, int type, const std::string& text) {
  c->err = type;
  std::snprintf(c->errstr, sizeof c->errstr, "%s", text.c_str());
  return REDIS_ERR;
}

bool pollOnce(int fd, short events, int ms, short* got) {
  pollfd p{fd, events, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  *got = n > 0 ? p.revents : 0;
  return n >= 0;
}

class PlainTransport final : public RedisTransport {
 public:
  int read(redisContext* c) override { return redisBufferRead(c); }
  int write(redisContext* c, int* done) override { return redisBufferWrite(c, done); }
  bool buffered() const override { return false; }
  bool quiet(redisContext* c) override {
    short got = 0;
    return pollOnce(c->fd, POLLIN | POLLRDHUP, 0, &got) && got == 0;
  }
  bool setSendLimit(redisContext* c, int ms) override {
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  }
  std::string describe() const override { return ""; }
};

// The reason OpenSSL gives for the last failure on ssl, one line.
std::string tlsReason(SSL* ssl, int ret) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  }
  const unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    char code[256];
    ERR_error_string_n(e, code, sizeof code);
    const char* why = ERR_reason_error_string(e);
    std::string text = why != nullptr ? why : code;
    if (ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER ||
        ERR_GET_REASON(e) == SSL_R_PACKET_LENGTH_TOO_LONG) {
      text += " (the server does not speak TLS on this port)";
    }
    return text;
  }
  if (SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
  return "the server closed the connection during the TLS handshake";
}

// The index of the mark that the server asked this link for a client
// certificate while none was given: with TLS 1.3 the server refuses such a
// client only after the handshake, and the refusal may reach the client as
// a reset rather than as its alert, so the link says what was missing.
int askedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int markAskedForCertificate(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  static char asked = 1;
  SSL_set_ex_data(ssl, askedIndex(), &asked);
  return 0;  // no certificate to give
}

std::string certificateHint(SSL* ssl) {
  if (SSL_get_ex_data(ssl, askedIndex()) == nullptr) return "";
  return " (the server asked for a client certificate: give one with tlsCertificateKeyFile)";
}

class TlsTransport final : public RedisTransport {
 public:
  TlsTransport(SSL* ssl, std::string peer) : ssl_(ssl), peer_(std::move(peer)) {}
  ~TlsTransport() override { SSL_free(ssl_); }

  int read(redisContext* c) override {
    char buf[16 * 1024];
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      if (redisReaderFeed(c->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
        return recordError(c, c->reader->err, c->reader->errstr);
      }
      return REDIS_OK;
    }
    return failed(c, n);
  }

  int write(redisContext* c, int* done) override {
    if (sdslen(c->obuf) > 0) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, c->obuf, static_cast<int>(sdslen(c->obuf)));
      if (n > 0) {
        sdsrange(c->obuf, n, -1);
      } else if (failed(c, n) != REDIS_OK) {
        return REDIS_ERR;
      } else if (!waitForRoom(c)) {
        return REDIS_ERR;
      }
    }
    *done = sdslen(c->obuf) == 0 ? 1 : 0;
    return REDIS_OK;
  }

  bool buffered() const override { return SSL_has_pending(ssl_) == 1; }

  // Records that come on an idle link may be the session's own (a session
  // ticket): a peek takes those in and is quiet still; data or a close is not.
  bool quiet(redisContext* c) override {
    if (buffered()) return false;
    short got = 0;
    if (!pollOnce(c->fd, POLLIN | POLLRDHUP, 0, &got)) return false;
    if (got == 0) return true;
    if ((got & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    char byte = 0;
    ERR_clear_error();
    const int n = SSL_peek(ssl_, &byte, 1);
    return n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
  }

  bool setSendLimit(redisContext*, int ms) override {
    sendLimitMs_ = ms;
    return true;
  }

  std::string describe() const override {
    return fmt::format("{}, {}", SSL_get_version(ssl_), peer_);
  }

 private:
  // A read or write that could not go on now returns REDIS_OK with nothing
  // done (want_ is what it waits for); the end of the stream and any other
  // failure are recorded.
  int failed(redisContext* c, int n) {
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      want_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return REDIS_OK;
    }
    const std::string hint = certificateHint(ssl_);
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (errno == 0 || n == 0))) {
      return recordError(c, REDIS_ERR_EOF, "Server closed the connection" + hint);
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return recordError(c, REDIS_ERR_IO, std::strerror(errno) + hint);
    }
    return recordError(c, REDIS_ERR_IO, "tls: " + tlsReason(ssl_, n) + hint);
  }

  // Waits up to the send limit for the socket to take bytes (or, during a
  // renegotiation, to give them); a limit that ran out is a deadline, shown
  // as a blocking socket shows it.
  bool waitForRoom(redisContext* c) {
    short got = 0;
    if (!pollOnce(c->fd, want_, sendLimitMs_, &got)) {
      recordError(c, REDIS_ERR_IO, std::strerror(errno));
      return false;
    }
    if (got != 0) return true;
    recordError(c, REDIS_ERR_IO, std::strerror(EAGAIN));
    return false;
  }

  SSL* ssl_;
  std::string peer_;
  int sendLimitMs_ = 0;
  short want_ = POLLOUT;
};

// The context of one dial: TLS 1.2 or later, the peer verified against the
// system's CAs or the CA file, the client certificate when given. A key
// file's passphrase is never prompted for.
Error makeContext(const RedisTls& tls, const std::string& shown, SSL_CTX** out) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("dial tls " + shown + ": out of memory", kRedisConn);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (tls.certKeyFile.empty()) SSL_CTX_set_client_cert_cb(ctx, markAskedForCertificate);
  std::string failed;
  if (tls.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                         : SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) != 1) {
    failed = "CA file " + (tls.caFile.empty() ? std::string("(system)") : tls.caFile);
  } else if (!tls.certKeyFile.empty() &&
             (SSL_CTX_use_certificate_chain_file(ctx, tls.certKeyFile.c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx, tls.certKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    failed = "certificate and key file " + tls.certKeyFile;
  }
  if (!failed.empty()) {
    const char* why = ERR_reason_error_string(ERR_peek_last_error());
    SSL_CTX_free(ctx);
    return Error(
        fmt::format("dial tls {}: {}: {}", shown, failed, why != nullptr ? why : "unusable"),
        kRedisConn);
  }
  *out = ctx;
  return Error();
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name the certificate must hold, and SNI for a host name.
bool expectPeer(SSL* ssl, const RedisTls& tls, const std::string& host) {
  const bool ip = isIpLiteral(host);
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (tls.allowInvalidHostnames) return true;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

// SSL_connect on the non-blocking socket until done or due.
Error handshake(SSL* ssl, int fd, const std::string& shown, SteadyClock::time_point due) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) return Error();
    const int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return Error(fmt::format("dial tls {}: {}", shown, tlsReason(ssl, r)), kRedisConn);
    }
    const int left = millisLeft(due);
    short got = 0;
    if (left == 0 || !pollOnce(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, &got) ||
        got == 0) {
      return Error(
          fmt::format("dial tls {}: no TLS handshake within the connect limit (a plain Redis "
                      "port never answers one)",
                      shown),
          kRedisConn);
    }
  }
}

std::string peerText(SSL* ssl, const RedisTls& tls, const std::string& host) {
  if (tls.allowInvalidHostnames) return "peer certificate verified, host name not checked";
  const char* name = SSL_get0_peername(ssl);
  return fmt::format("peer {} verified", name != nullptr ? name : host);
}

}  // namespace

RedisLink::RedisLink(redisContext* c, std::unique_ptr<RedisTransport> io)
    : ctx_(c), io_(std::move(io)) {}

RedisLink::~RedisLink() {
  io_.reset();
  redisFree(ctx_);
}

int millisLeft(SteadyClock::time_point due) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int RedisLink::fd() const {
  return ctx_->fd;
}

std::unique_ptr<RedisTransport> plainTransport() {
  return std::make_unique<PlainTransport>();
}

Error startTls(redisContext* c, const RedisTls& tls, const std::string& host,
               const std::string& shown, SteadyClock::time_point due,
               std::unique_ptr<RedisTransport>* out) {
  SSL_CTX* ctx = nullptr;
  if (Error e = makeContext(tls, shown, &ctx); !e.ok()) return e;
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (ssl == nullptr) return Error("dial tls " + shown + ": out of memory", kRedisConn);
  const int flags = ::fcntl(c->fd, F_GETFL);
  Error e;
  if (flags < 0 || ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(ssl, c->fd) != 1 ||
      !expectPeer(ssl, tls, host)) {
    e = Error(fmt::format("dial tls {}: cannot set the session up", shown), kRedisConn);
  }
  if (e.ok()) e = handshake(ssl, c->fd, shown, due);
  if (!e.ok()) {
    SSL_free(ssl);
    return e;
  }
  *out = std::make_unique<TlsTransport>(ssl, peerText(ssl, tls, host));
  return Error();
}

}  // namespace vardek
