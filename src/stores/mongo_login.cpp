#include "stores/mongo_login.h"

#include <fmt/format.h>

namespace vardek {

std::string formatLogin(const MongoLogin& m) {
  return fmt::format("{{User:{} Protocol:{} Ip:{} Date:{} Insert:{}}}", m.User, m.Protocol, m.Ip,
                     standardTime(m.Date), standardTime(m.Insert));
}

std::string collectionName(std::string_view monthKey) {
  return "lastlogin_" + std::string(monthKey);
}

}  // namespace vardek
