// A Lua script as the stores send it: its text, and the digest Redis knows
// it by (the SHA-1 of the text, in lowercase hex), so that it goes out by
// EVALSHA and its text only after NOSCRIPT. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vardek {

struct Script {
  std::string text;
  std::string sha;
};

// The lowercase hex SHA-1 of text.
std::string sha1Hex(std::string_view text);

}  // namespace vardek
