#include "base/address.h"

namespace vardek {

std::string maskedAddress(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return std::string(address);
  start += 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority =
      address.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "xxxxx";
  out += address.substr(start + at);
  return out;
}

}  // namespace vardek
