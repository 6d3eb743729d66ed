// MongoLogin: one archived login, the document stored per login entry, and
// the name of the collection of its month. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vardek {

// Field order is the stored document's element order and the printed order.
struct MongoLogin {
  std::string User;
  std::string Protocol;
  std::string Ip;
  TimePoint Date;
  TimePoint Insert;
};

// %+v: {User:bob Protocol:imap Ip:10.0.0.1 Date:2017-03-15 13:00:00 +0100 CET
// Insert:2024-05-03 10:11:12.123456789 +0200 CEST}
std::string formatLogin(const MongoLogin& m);

// The collection that holds the logins of one month: "lastlogin_" + month
// key ("lastlogin_1703").
std::string collectionName(std::string_view monthKey);

}  // namespace vardek
