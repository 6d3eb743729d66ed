// The MongoDB address as the "-m" option accepts it: its forms, its option
// keys and the parts the dial takes from it. The address is checked here
// first, so a bad address fails at once instead of after the driver's
// server-selection wait.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vardek {

// The parts of a MongoDB address, as the "-m" option accepts them.
struct MongoAddress {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasCredentials = false;
  std::vector<std::string> hosts;  // host:port, port 27017 added when missing
  std::string database;            // from the path; may be empty
  std::vector<std::pair<std::string, std::string>> options;
};

// Validates an address by the accepted forms and option keys; fails at once on
// anything the dial would refuse (unknown key, option without key or value,
// maxPoolSize or wtimeoutMS not an integer, w=0 or w neither majority nor a
// number, journal neither true nor false, a TLS switch - tls, ssl,
// tlsAllowInvalidHostnames, tlsInsecure - that is neither true nor false,
// empty user name, malformed host list).
Error parseMongoAddress(const std::string& uri, MongoAddress* out);

// The value of the option key (in its known spelling) of an accepted
// address; null when the address does not give it.
const std::string* optionValue(const MongoAddress& a, const char* key);

// The value of every tlsCertificateKeyFilePassword option quoted in a text
// (up to the next "&", ";", blank, quote or bracket) shown as "xxxxx": the
// masking of addresses covers the user's password only, and the key file's
// password is a secret too. Nothing else of the text changes.
std::string maskedKeyPassword(std::string text);

}  // namespace vardek
