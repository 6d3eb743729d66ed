// MongoLogin: one archived login, the document stored per login entry, and
// the name of the collection of its month; with -once, the _id derived from
// the entry itself. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace vardek {

// A MongoDB ObjectId's 12 bytes.
using ObjectId = std::array<uint8_t, 12>;

// Field order is the stored document's element order and the printed order.
// Id, when set, is stored first as the document's _id; it is not printed.
struct MongoLogin {
  std::string User;
  std::string Protocol;
  std::string Ip;
  TimePoint Date;
  TimePoint Insert;
  std::optional<ObjectId> Id = std::nullopt;
};

// %+v: {User:bob Protocol:imap Ip:10.0.0.1 Date:2017-03-15 13:00:00 +0100 CET
// Insert:2024-05-03 10:11:12.123456789 +0200 CEST}
std::string formatLogin(const MongoLogin& m);

// The collection that holds the logins of one month: "lastlogin_" + month
// key ("lastlogin_1703").
std::string collectionName(std::string_view monthKey);

// The _id of an entry under -once, the same whoever computes it: bytes 0-3
// are the low 32 bits of the login's Unix time in seconds (two's complement
// before 1970), big-endian; bytes 4-11 are the first 8 bytes of the SHA-256
// of onceDigestInput(user, entry, occurrence).
ObjectId onceId(std::string_view user, std::string_view entry, uint32_t occurrence,
                TimePoint login);

// The bytes hashed for onceId, each field length-prefixed so that no two
// inputs run together: the user name's length as 4 bytes big-endian and its
// bytes (the list key as stored in Redis), the entry's length as 4 bytes
// big-endian and its bytes (the list element as read), then the occurrence
// number as 4 bytes big-endian: the entry's place among the identical
// entries of that user read in this pass, 0 for the first.
std::string onceDigestInput(std::string_view user, std::string_view entry, uint32_t occurrence);

// The first 8 bytes of the SHA-256 of text, big-endian: the key by which a
// pass counts identical entries.
uint64_t textKey(std::string_view text);

}  // namespace vardek
