// PLAIN authentication made by the handle itself. With authMechanism=PLAIN
// the handle authenticates each new client against authSource, else the
// address's database, else "admin": the driver would always send PLAIN to
// "$external". Every other mechanism is left to the driver.
//
// The driver re-opens a lost connection on its own, without that step; an
// insert refused there for want of authentication (nothing was stored) is
// told apart (refusedUnauthenticated) so that it can be tried once more on a
// new, authenticated client.
#pragma once

#include <mongoc/mongoc.h>

#include "base/error.h"
#include "stores/mongo_mask.h"

namespace vardek::mongo {

// Why a new client could not be made.
struct ClientFailure {
  Error why;
  bson_error_t lost{};  // domain not zero: a connection-level failure
  int callErrno = 0;    // errno right after the failed call
};

// PLAIN authentication of a client's connection: one saslStart carrying the
// user and the password, which the server checks at once. The client opens
// its connection for it, so it runs first on a new client, before anything
// else is sent. A connection-level failure (no usable server, a TLS
// refusal, a lost socket) is not a refusal of the credentials: it is given
// back in f->lost, with the driver's text as the error. f->callErrno is set
// either way; f->why is left to the caller, which gets the error.
Error authenticatePlain(mongoc_client_t* client, const Secrets& s, ClientFailure* f);

// Whether a command refused by the server (e) was refused because the
// client's connection never authenticated. MongoDB says so by its code;
// FerretDB gives an internal error, so the connection is asked whether it is
// authenticated (connectionStatus).
bool refusedUnauthenticated(mongoc_client_t* client, const bson_error_t& e);

}  // namespace vardek::mongo
