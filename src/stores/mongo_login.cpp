#include "stores/mongo_login.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>

#include "base/quote.h"

namespace vardek {

namespace {

void appendBigEndian32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

std::array<uint8_t, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace

std::string formatLogin(const MongoLogin& m) {
  // fmt prints each doubled brace as a single one.
  return fmt::format("{{User:{} Protocol:{} Ip:{} Date:{} Insert:{}}}", escaped(m.User),
                     escaped(m.Protocol), escaped(m.Ip), standardTime(m.Date),
                     standardTime(m.Insert));
}

std::string collectionName(std::string_view monthKey) {
  return "lastlogin_" + std::string(monthKey);
}

std::string onceDigestInput(std::string_view user, std::string_view entry, uint32_t occurrence) {
  std::string in;
  in.reserve(12 + user.size() + entry.size());
  appendBigEndian32(&in, static_cast<uint32_t>(user.size()));
  in.append(user);
  appendBigEndian32(&in, static_cast<uint32_t>(entry.size()));
  in.append(entry);
  appendBigEndian32(&in, occurrence);
  return in;
}

ObjectId onceId(std::string_view user, std::string_view entry, uint32_t occurrence,
                TimePoint login) {
  // Floored, so a time before 1970 keeps its second; the cast to 32 bits
  // keeps the low bits of the two's complement.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(login.time_since_epoch()).count();
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(secs));
  ObjectId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(low >> (24 - 8 * i));
  const auto digest = sha256(onceDigestInput(user, entry, occurrence));
  for (int i = 0; i < 8; ++i) id[4 + i] = digest[i];
  return id;
}

uint64_t textKey(std::string_view text) {
  const auto digest = sha256(text);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return key;
}

}  // namespace vardek
