// Fuzz target of the MongoDB address validation. The input is the address.
// An accepted address must have the parts the dial relies on, and written
// back out from its parts it must read again to the same parts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/address.h"
#include "check.h"
#include "stores/mongo_address.h"

namespace vardek::fuzz {

inline std::string percentAll(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string writeAddress(const MongoAddress& a) {
  std::string uri = "mongodb://";
  if (a.hasCredentials) {
    uri += percentAll(a.user);
    if (!a.password.empty()) uri += ":" + percentAll(a.password);
    uri += "@";
  }
  for (size_t i = 0; i < a.hosts.size(); ++i) uri += (i == 0 ? "" : ",") + a.hosts[i];
  uri += "/" + a.database;
  for (size_t i = 0; i < a.options.size(); ++i) {
    uri += (i == 0 ? "?" : "&") + a.options[i].first + "=" + a.options[i].second;
  }
  return uri;
}

inline bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(port));
  return n > 0 && n <= 65535;
}

inline void checkAccepted(const MongoAddress& a) {
  FUZZ_CHECK(!a.hosts.empty());
  for (const std::string& h : a.hosts) {
    const size_t colon = h.rfind(':');
    FUZZ_CHECK(colon != std::string::npos && colon > 0);
    FUZZ_CHECK(validPort(std::string_view(h).substr(colon + 1)));
    FUZZ_CHECK(h.find_first_of(",/?@") == std::string::npos);
  }
  FUZZ_CHECK(!a.hasCredentials || !a.user.empty());
  FUZZ_CHECK(a.hasCredentials || (a.user.empty() && a.password.empty()));
  FUZZ_CHECK(a.database.find('/') == std::string::npos);
  for (const auto& [key, value] : a.options) {
    FUZZ_CHECK(!value.empty());
    const bool tlsSwitch =
        key == "tls" || key == "ssl" || key == "tlsAllowInvalidHostnames" || key == "tlsInsecure";
    const bool tlsFile = key == "tlsCAFile" || key == "tlsCertificateKeyFile" ||
                         key == "tlsCertificateKeyFilePassword";
    FUZZ_CHECK(key == "connect" || key == "replicaSet" || key == "authSource" ||
               key == "authMechanism" || key == "gssapiServiceName" || key == "maxPoolSize" ||
               key == "w" || key == "wtimeoutMS" || key == "journal" || tlsSwitch || tlsFile);
    if (key == "connect") FUZZ_CHECK(value == "direct" || value == "replicaSet");
    if (tlsSwitch || key == "journal") FUZZ_CHECK(value == "true" || value == "false");
    // An unacknowledged write concern is never accepted.
    if (key == "w") {
      FUZZ_CHECK(value == "majority" ||
                 (value.find_first_not_of("+0123456789") == std::string::npos &&
                  value.find_first_not_of("+0") != std::string::npos));
    }
    if (key == "maxPoolSize" || key == "wtimeoutMS") {
      const std::string_view digits =
          value[0] == '+' || value[0] == '-' ? std::string_view(value).substr(1) : value;
      FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
    }
  }
}

inline void fuzzOneMongoAddress(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  MongoAddress a;
  if (Error e = parseMongoAddress(uri, &a); !e.ok()) {
    // A refused address's message shows the address only masked, and
    // neither the address nor its credentials as written anywhere else:
    // with the masked copies cut out, masking changes nothing. They are cut
    // out with a mark the input does not hold, so that the end of a masked
    // copy and the fixed text after it, which an input can be made to spell
    // like user information, are not read as one.
    size_t run = 0;
    size_t longest = 0;
    for (char c : uri) {
      run = c == '\x01' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    const std::string mark(longest + 1, '\x01');
    std::string rest = e.message();
    const std::string shown = maskedAddress(uri);
    for (size_t at = rest.find(shown); !shown.empty() && at != std::string::npos;
         at = rest.find(shown, at + mark.size())) {
      rest.replace(at, shown.size(), mark);
    }
    FUZZ_CHECK(maskedText(rest, uri) == rest);
    return;
  }
  checkAccepted(a);

  MongoAddress again;
  const std::string written = writeAddress(a);
  FUZZ_CHECK(parseMongoAddress(written, &again).ok());
  FUZZ_CHECK(again.user == a.user);
  FUZZ_CHECK(again.password == a.password);
  FUZZ_CHECK(again.hasCredentials == a.hasCredentials);
  FUZZ_CHECK(again.hosts == a.hosts);
  FUZZ_CHECK(again.database == a.database);
  FUZZ_CHECK(again.options == a.options);
}

}  // namespace vardek::fuzz
