/*
 * Turns driver failures into error texts and into the yes-or-no answers the insert path retries
 * on. A DialNotes aims a thread-local pointer at its own vector, noteDriverLog appends there while
 * the pointer is set, and dialError joins those notes to the driver's message. Of the two failure
 * tests, one goes by the error's domain, the other by errno and a probe.
 */
#include "stores/mongo_diagnostics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vardek::mongo {
namespace {

// The notes of the dial that runs on this thread, if one does.
thread_local std::vector<std::string>* dialNotes = nullptr;

bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void noteDriverLog(mongoc_log_level_t level, const char*, const char* message, void*) {
  // Lower levels are more severe: ERROR and CRITICAL pass, WARNING and below are dropped.
  if (dialNotes != nullptr && level <= MONGOC_LOG_LEVEL_CRITICAL && message != nullptr) {
    dialNotes->push_back(message);
  }
}

DialNotes::DialNotes() {
  dialNotes = &notes_;
}

DialNotes::~DialNotes() {
  // Clears the pointer instead of restoring an earlier one, so a thread may hold only one
  // DialNotes at a time.
  dialNotes = nullptr;
}

Error dialError(const bson_error_t& e, const Secrets& secrets, bool tls,
                const std::vector<std::string>& notes) {
  std::string text = e.message[0] != '\0' ? e.message : "mongodb: unknown driver error";
  for (const std::string& n : notes) text += " (" + n + ")";
  // The search covers the appended notes too, so a handshake failure that was only logged still
  // rules the hint out.
  const bool closedAfterHandshake =
      !containsAny(text, {"TLS handshake failed", "connection refused"}) &&
      containsAny(text, {"Failed to receive length header", "connection closed",
                         "Server closed connection"});
  if (tls && optionValue(secrets.address, "tlsCertificateKeyFile") == nullptr &&
      closedAfterHandshake) {
    text +=
        " (the server closed the TLS connection after the handshake, and no client certificate "
        "was offered: tlsCertificateKeyFile)";
  }
  // Applied last, so that the notes pass through it as well.
  return Error(shown(text, secrets));
}

bool isConnectionFailure(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION ||
         e.domain == MONGOC_ERROR_PROTOCOL;
}

// errno still holds the cause when the driver's socket or resolver call
// failed; a fresh socket tells whether descriptors are exhausted now.
bool localResourceFailure(int callErrno) {
  auto local = [](int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; };
  if (local(callErrno)) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This errno is the probe's own, not the failed call's.
  if (fd < 0) return local(errno);
  ::close(fd);
  return false;
}

}  // namespace vardek::mongo
