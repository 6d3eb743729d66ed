// What a MongoDB failure means, and what a failed dial says of it.
//
// Some failures of a dial (a key file that cannot be read, a wrong password
// for it, a CA file that cannot be loaded) are only logged by the driver,
// and the error it gives back then just says "connection error": the
// driver's error-level log messages of the dialling thread are collected
// (DialNotes) and added to the dial's error. With TLS 1.3 a server that asks
// for a client certificate refuses its absence only after the handshake, so
// the driver sees nothing but a closed connection: the dial's error names
// the likely reason.
//
// A connection-level failure (the socket was lost or timed out, no usable
// server) is told apart from a server's answer, and a failure of this
// process's own resources from a lost server.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "stores/mongo_mask.h"

namespace vardek::mongo {

// The driver's log handler (mongoc_log_set_handler): keeps the error-level
// messages of a thread while a DialNotes of that thread lives, and drops
// every other message, which would go to standard error.
void noteDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void* data);

// Collects the driver's error messages of this thread for one dial.
class DialNotes {
 public:
  DialNotes();
  ~DialNotes();
  DialNotes(const DialNotes&) = delete;
  DialNotes& operator=(const DialNotes&) = delete;
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<std::string> notes_;
};

// The error of a failed dial, as shown, with what the driver only logged
// (notes) and, on a TLS connection that the server closed right after the
// handshake while this side offered no certificate, the likely reason.
Error dialError(const bson_error_t& e, const Secrets& secrets, bool tls,
                const std::vector<std::string>& notes);

// Connection-level failures: the socket was lost or timed out, or no usable
// server could be found.
bool isConnectionFailure(const bson_error_t& e);

// Whether a connection-level failure was caused by this process's own
// resources (no descriptor, no memory), which is no lost server. callErrno
// is errno right after the failed call.
bool localResourceFailure(int callErrno);

}  // namespace vardek::mongo
