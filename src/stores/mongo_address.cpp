// The grammar of a MongoDB address:
// [mongodb://][user[:password]@]host[,host...][/database][?options] with options as key=value pairs
// joined by "&" or ";". The user information ends at the last "@", so a password may hold an
// unescaped
// "@"; a "/" or "?" in a password cuts the address apart, and its refusal
// then names the whole address, masked, instead of its pieces.
#include "stores/mongo_address.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "base/address.h"
#include "base/number.h"
#include "base/percent.h"

namespace vardek {
namespace {

constexpr int kDefaultPort = 27017;

Error addressError(const std::string& what) {
  return Error("mongodb address: " + what);
}

// The user name or password of the address, percent-decoded.
Error decodeCredential(const std::string& in, std::string* out) {
  if (!percentDecode(in, out)) return addressError("bad percent escape in credentials");
  return Error();
}

// "[host]" or "[host]:port": the host is kept with its brackets and is not
// checked further; the port is what follows the colon after the first "]".
Error splitBracketed(const std::string& h, std::string* host, std::string* port) {
  const size_t close = h.find(']');
  if (close == std::string::npos || close == 1) return addressError("bad IPv6 host " + h);
  *host = h.substr(0, close + 1);
  const std::string rest = h.substr(close + 1);
  if (rest.empty()) return Error();
  if (rest.front() != ':') return addressError("bad host " + h);
  *port = rest.substr(1);
  if (port->empty()) return addressError("empty port in host " + h);
  return Error();
}

// "host" or "host:port". The port is all that follows the first colon, so a
// host with a second colon (an IPv6 address without its brackets) has no
// number for a port.
Error splitPlain(const std::string& h, std::string* host, std::string* port) {
  const size_t colon = h.find(':');
  *host = h.substr(0, colon);
  if (colon != std::string::npos) {
    *port = h.substr(colon + 1);
    if (host->empty() || port->empty()) return addressError("bad host " + h);
  }
  if (host->find_first_of("/?@[]") != std::string::npos) return addressError("bad host " + h);
  return Error();
}

// A host with an optional port; the port 27017 is added when none is given.
// Port 0 names no server to dial.
Error parseHost(const std::string& h, std::string* out) {
  if (h.empty()) return addressError("empty host");
  std::string host;
  std::string port;
  Error e = h.front() == '[' ? splitBracketed(h, &host, &port) : splitPlain(h, &host, &port);
  if (!e.ok()) return e;
  if (port.empty()) {
    *out = host + ":" + std::to_string(kDefaultPort);
    return Error();
  }
  int number = 0;
  if (!portNumber(port, &number) || number == 0) return addressError("bad port in host " + h);
  *out = host + ":" + port;
  return Error();
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// The TLS options, with the driver's meaning: tls and ssl (the same switch)
// turn TLS on; the certificate and host name are verified unless
// tlsAllowInvalidHostnames or tlsInsecure say otherwise.
bool isTlsSwitch(const std::string& key) {
  return key == "tls" || key == "ssl" || key == "tlsAllowInvalidHostnames" || key == "tlsInsecure";
}

bool isTlsFile(const std::string& key) {
  return key == "tlsCAFile" || key == "tlsCertificateKeyFile" ||
         key == "tlsCertificateKeyFilePassword";
}

// The option keys the handle knows, in the spelling the driver and the
// checks below use. Keys of a connection string are matched without regard
// to case (authsource is authSource), as the drivers match them.
constexpr const char* kOptionKeys[] = {"tls",
                                       "ssl",
                                       "tlsAllowInvalidHostnames",
                                       "tlsInsecure",
                                       "tlsCAFile",
                                       "tlsCertificateKeyFile",
                                       "tlsCertificateKeyFilePassword",
                                       "connect",
                                       "replicaSet",
                                       "authSource",
                                       "authMechanism",
                                       "gssapiServiceName",
                                       "maxPoolSize",
                                       "w",
                                       "wtimeoutMS",
                                       "journal"};

// key in its known spelling; an unknown key as it was written.
std::string canonicalKey(const std::string& key) {
  for (const char* known : kOptionKeys) {
    if (equalsIgnoringCase(key, known)) return known;
  }
  return key;
}

// The write concern, with the driver's meaning. An unacknowledged insert
// (w=0) would let an entry leave Redis that was never stored.
Error checkWriteConcern(const std::string& key, const std::string& value) {
  if (key == "w") {
    int64_t n = 0;
    if (value == "majority" || (parseDecimal(value, &n).ok() && n > 0)) return Error();
    if (value == "0") return addressError("w=0 is refused: every insert must be acknowledged");
    return addressError("bad value for w (majority or a number above 0): " + value);
  }
  if (value == "true" || value == "false") return Error();
  return addressError("bad value for journal (true or false): " + value);
}

// An unknown option is named by its key alone: its value may be a secret
// (a password for some other driver's key file, say).
Error checkOption(const std::string& key, const std::string& value) {
  if (isTlsSwitch(key)) {
    if (value == "true" || value == "false") return Error();
    return addressError("bad value for " + key + " (true or false): " + value);
  }
  if (isTlsFile(key)) return Error();
  if (key == "connect") {
    if (value == "direct" || value == "replicaSet") return Error();
    return addressError("unsupported value for connect: " + value);
  }
  if (key == "replicaSet" || key == "authSource" || key == "authMechanism" ||
      key == "gssapiServiceName") {
    return Error();
  }
  if (key == "maxPoolSize" || key == "wtimeoutMS") {
    int64_t n = 0;
    if (!parseDecimal(value, &n).ok()) return addressError("bad value for " + key + ": " + value);
    return Error();
  }
  if (key == "w" || key == "journal") return checkWriteConcern(key, value);
  return addressError("unsupported connection URL option: " + key);
}

// What follows the first c in *s, which keeps what comes before it; "" and
// *s unchanged when it holds no c.
std::string cutAfter(std::string* s, char c) {
  const size_t at = s->find(c);
  if (at == std::string::npos) return "";
  std::string rest = s->substr(at + 1);
  s->resize(at);
  return rest;
}

// The database of the path, cut off *s.
Error takeDatabase(std::string* s, MongoAddress* a) {
  if (s->find('/') == std::string::npos) return Error();
  a->database = cutAfter(s, '/');
  if (a->database.find('/') != std::string::npos) {
    return addressError("bad database name " + a->database);
  }
  return Error();
}

// The user information up to the last "@", cut off *s.
Error takeCredentials(std::string* s, MongoAddress* a) {
  const size_t at = s->rfind('@');
  if (at == std::string::npos) return Error();
  std::string user = s->substr(0, at);
  const std::string password = cutAfter(&user, ':');
  *s = s->substr(at + 1);
  if (Error e = decodeCredential(user, &a->user); !e.ok()) return e;
  if (Error e = decodeCredential(password, &a->password); !e.ok()) return e;
  if (a->user.empty()) return addressError("empty user name");
  a->hasCredentials = true;
  return Error();
}

// The comma-separated host list.
Error parseHosts(const std::string& s, std::vector<std::string>* hosts) {
  if (s.empty()) return addressError("no host");
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    std::string host;
    const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
    if (Error e = parseHost(s.substr(start, length), &host); !e.ok()) return e;
    hosts->push_back(host);
    if (comma == std::string::npos) return Error();
    start = comma + 1;
  }
}

// key=value pairs joined by "&" or ";"; empty pairs are skipped.
Error parseOptions(const std::string& options,
                   std::vector<std::pair<std::string, std::string>>* out) {
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find_first_of("&;", pos);
    if (end == std::string::npos) end = options.size();
    const std::string pair = options.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return addressError("connection option must be key=value: " + pair);
    }
    std::string key = canonicalKey(pair.substr(0, eq));
    std::string value = pair.substr(eq + 1);
    if (Error e = checkOption(key, value); !e.ok()) return e;
    out->emplace_back(std::move(key), std::move(value));
  }
  return Error();
}

Error parseAddress(const std::string& uri, MongoAddress* out) {
  std::string s = uri;
  const std::string prefix = "mongodb://";
  if (s.compare(0, prefix.size(), prefix) == 0) s = s.substr(prefix.size());
  if (s.find("://") != std::string::npos) {
    return addressError("unsupported scheme in " + maskedKeyPassword(maskedAddress(uri)));
  }
  MongoAddress a;
  const std::string options = cutAfter(&s, '?');
  if (Error e = takeDatabase(&s, &a); !e.ok()) return e;
  if (Error e = takeCredentials(&s, &a); !e.ok()) return e;
  if (Error e = parseHosts(s, &a.hosts); !e.ok()) return e;
  if (Error e = parseOptions(options, &a.options); !e.ok()) return e;
  *out = std::move(a);
  return Error();
}

// True when the "@" that ends the user information lies behind the first "/"
// or "?" after the scheme: a password with an unescaped "/" or "?" (or an
// "@" in the database or the options). The parse cuts such an address at that
// "/" or "?", so its pieces, which its error texts would quote, can be pieces
// of the password.
bool credentialsCutApart(const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t cut = uri.find_first_of("/?", from);
  const size_t at = uri.rfind('@');
  return cut != std::string::npos && at != std::string::npos && at > cut;
}

}  // namespace

Error parseMongoAddress(const std::string& uri, MongoAddress* out) {
  Error e = parseAddress(uri, out);
  if (!e.ok() && credentialsCutApart(uri)) {
    return addressError("malformed address " + maskedKeyPassword(maskedAddress(uri)) +
                        " (a \"/\", \"?\" or \"@\" in a password must be written %2F, %3F or %40)");
  }
  return e;
}

const std::string* optionValue(const MongoAddress& a, const char* key) {
  for (const auto& [k, v] : a.options) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string maskedKeyPassword(std::string text) {
  static const std::string key = "tlsCertificateKeyFilePassword=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t to = std::min(text.find_first_of("&; \t\n'\"]", from), text.size());
    text.replace(from, to - from, "xxxxx");
  }
  return text;
}

}  // namespace vardek
