// Addresses as the system shows them: a URL with a password in it is never
// printed as it stands.
#pragma once

#include <string>
#include <string_view>

namespace vardek {

// address with the password of its user information replaced by "xxxxx"
// ("https://u:secret@h/" gives "https://u:xxxxx@h/"); unchanged when it holds
// no password.
std::string maskedAddress(std::string_view address);

}  // namespace vardek
