#include "stores/redis_keys.h"

#include <array>

#include "stores/redis_lease.h"
#include "stores/redis_once.h"
#include "stores/redis_popped.h"

namespace vardek {
namespace {

// Every key field of a UserKeys, the one list that all() and replacedBy()
// walk.
template <typename Keys>
auto fieldsOf(Keys& keys) {
  return std::array{&keys.list, &keys.lease, &keys.mark, &keys.once};
}

}  // namespace

std::vector<std::string> UserKeys::all() const {
  std::vector<std::string> keys;
  for (const std::string* key : fieldsOf(*this)) {
    if (!key->empty()) keys.push_back(*key);
  }
  return keys;
}

UserKeys UserKeys::replacedBy(const std::string& key) const {
  UserKeys out = *this;
  for (std::string* field : fieldsOf(out)) {
    if (!field->empty()) *field = key;
  }
  return out;
}

UserKeys userKeysOf(const std::string& user, KeyForm form) {
  UserKeys keys;
  keys.list = user;
  if (form.once) keys.once = onceRecordKey(user, form.cluster);
  if (!form.lease) return keys;
  keys.lease = leaseKeyOf(user, form.cluster);
  if (form.cluster) keys.mark = leaseMarkKey(user);
  return keys;
}

std::vector<std::string> sharedKeys(KeyForm form) {
  std::vector<std::string> keys = {"llindex", std::string(kPoppedKey)};
  if (form.lease) keys.emplace_back(kAgainKey);
  return keys;
}

}  // namespace vardek
