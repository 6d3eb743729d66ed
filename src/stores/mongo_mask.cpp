/*
 * Masks one text in successive passes, each working on the result of the one before; driverError
 * sends the driver's text through the same passes.
 */
#include "stores/mongo_mask.h"

#include "base/address.h"

namespace vardek::mongo {

std::string shown(const std::string& text, const Secrets& s) {
  std::string out = maskedKeyPassword(maskedText(maskedText(text, s.uri), s.driverForm));
  out = maskedSecret(out, s.address.password);
  if (const std::string* keyPassword = optionValue(s.address, "tlsCertificateKeyFilePassword")) {
    out = maskedSecret(out, *keyPassword);
  }
  return out;
}

Error driverError(const bson_error_t& e, const Secrets& s) {
  // An empty message gets a fixed text.
  return Error(shown(e.message[0] != '\0' ? e.message : "mongodb: unknown driver error", s));
}

}  // namespace vardek::mongo
