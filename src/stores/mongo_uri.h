// The driver's URI for an accepted MongoDB address: the accepted parts
// rewritten into libmongoc's own syntax (connect=direct becomes
// directConnection=true, gssapiServiceName becomes the SERVICE_NAME
// authentication property), with the system's time limits and pool size.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "stores/mongo_address.h"

namespace vardek::mongo {

// The connect limit of every client, and the dial's limit for its server
// selection and replies.
inline constexpr int kDialLimitMs = 10'000;
// mgo's default socket limit per server; the driver's own default is 100.
inline constexpr int kDefaultPoolSize = 4096;

// The driver sends PLAIN authentication to "$external" whatever the address
// says; the credentials of this system go to authSource, else the address's
// database, else "admin". So with PLAIN the handle authenticates each new
// connection itself (mongo_plain.h) and the driver gets no credentials.
bool handlePlainAuth(const MongoAddress& a);

// The driver's URI for a, with selectMs for server selection and socketMs
// for each reply.
std::string driverUri(const MongoAddress& a, int selectMs, int socketMs);

}  // namespace vardek::mongo
