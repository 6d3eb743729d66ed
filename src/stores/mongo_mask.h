// Driver and server texts as the system shows them: a MongoDB error may
// quote the address (as given or as rewritten for the driver), its
// credentials, the password that was sent, or the key file's password;
// none of them appears in a text made here.
//
// Pure functions; safe from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "base/error.h"
#include "stores/mongo_address.h"

namespace vardek::mongo {

// The places a text to be shown may carry secrets from: the address as given
// and as rewritten for the driver, and the parsed address. It refers to
// them; they outlive it.
struct Secrets {
  const std::string& uri;
  const std::string& driverForm;
  const MongoAddress& address;
};

// text with every copy of either address and of their credentials masked,
// a quoted key file password masked, and every copy of the password or the
// key file's password, as given or percent-encoded, shown as "xxxxx".
std::string shown(const std::string& text, const Secrets& s);

// A driver's error text as shown.
Error driverError(const bson_error_t& e, const Secrets& s);

}  // namespace vardek::mongo
