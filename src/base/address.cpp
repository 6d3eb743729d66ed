#include "base/address.h"

#include <cctype>

#include "base/percent.h"

namespace vardek {
namespace {

// Where the user information of an address starts: behind "<scheme>://"
// when the address begins so, else at 0.
size_t userInfoStart(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  if (std::isalpha(static_cast<unsigned char>(address[0])) == 0) return 0;
  for (size_t i = 1; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return 0;
  }
  return sep + 3;
}

// The password of an address as [begin, end) positions, end being its "@";
// false when the address holds none.
bool passwordSpan(std::string_view address, size_t* begin, size_t* end) {
  const size_t start = userInfoStart(address);
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return false;
  const size_t colon = address.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return false;
  *begin = start + colon + 1;
  *end = at;
  return true;
}

// text with every copy of from replaced by to.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out += text.substr(pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

std::string maskedAddress(std::string_view address) {
  size_t begin = 0;
  size_t end = 0;
  if (!passwordSpan(address, &begin, &end)) return std::string(address);
  std::string out(address.substr(0, begin));
  out += "xxxxx";
  out += address.substr(end);
  return out;
}

std::string maskedText(std::string_view text, std::string_view address) {
  size_t begin = 0;
  size_t end = 0;
  if (!passwordSpan(address, &begin, &end)) return std::string(text);
  std::string out = replaceAll(text, address, maskedAddress(address));
  // The user information with its password and "@", as a driver may quote it.
  const size_t start = userInfoStart(address);
  const std::string_view userInfo = address.substr(start, end + 1 - start);
  std::string shown(address.substr(start, begin - start));
  shown += "xxxxx@";
  return replaceAll(out, userInfo, shown);
}

namespace {

bool wordByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// text with every copy of secret that is not part of a longer word shown as
// "xxxxx": a copy whose first (last) byte is a letter or digit counts only
// when the byte before (after) it is not one.
std::string replaceCopies(std::string_view text, std::string_view secret) {
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(secret); hit != std::string_view::npos;
       hit = text.find(secret, hit + 1)) {
    const size_t end = hit + secret.size();
    const bool joinedBefore = hit > 0 && wordByte(secret.front()) && wordByte(text[hit - 1]);
    const bool joinedAfter = end < text.size() && wordByte(secret.back()) && wordByte(text[end]);
    if (hit < pos || joinedBefore || joinedAfter) continue;
    out += text.substr(pos, hit - pos);
    out += "xxxxx";
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

std::string maskedSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out = replaceCopies(text, secret);
  out = replaceCopies(out, percentEncode(secret));
  return replaceCopies(out, queryEscape(secret));
}

std::string maskedQuery(std::string_view address, std::initializer_list<std::string_view> names) {
  const size_t question = address.find('?');
  if (question == std::string_view::npos) return std::string(address);
  const size_t hash = address.find('#', question);
  const size_t end = hash == std::string_view::npos ? address.size() : hash;
  std::string out(address.substr(0, question + 1));
  size_t pos = question + 1;
  while (pos <= end) {
    size_t amp = address.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    const std::string_view pair = address.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    bool secret = false;
    for (std::string_view name : names) secret = secret || pair.substr(0, eq) == name;
    out += secret && eq != std::string_view::npos ? std::string(pair.substr(0, eq + 1)) + "xxxxx"
                                                  : std::string(pair);
    if (amp < end) out += '&';
    pos = amp + 1;
  }
  out += address.substr(end);
  return out;
}

std::string maskedInfluxAddress(std::string_view address) {
  return maskedQuery(maskedAddress(address), {"u", "p"});
}

bool splitHostPort(std::string_view address, HostPort* out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  HostPort hp;
  hp.host = address.substr(0, colon);
  hp.port = address.substr(colon + 1);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
    hp.bracketed = true;
  }
  *out = hp;
  return true;
}

bool portNumber(std::string_view text, int* out) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *out = n;
  return true;
}

}  // namespace vardek
