/*
 * Formats a login for printing, with its texts escaped, and names a collection from a month key
 * taken as given.
 */
#include "stores/mongo_login.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vardek {

std::string formatLogin(const MongoLogin& m) {
  // fmt prints each doubled brace as a single one.
  return fmt::format("{{User:{} Protocol:{} Ip:{} Date:{} Insert:{}}}", escaped(m.User),
                     escaped(m.Protocol), escaped(m.Ip), standardTime(m.Date),
                     standardTime(m.Insert));
}

std::string collectionName(std::string_view monthKey) {
  return "lastlogin_" + std::string(monthKey);
}

}  // namespace vardek
