/*
 * Builds login entries and Redis seeding commands as plain strings, runs the commands one by one
 * on a client, and counts substrings.
 */
#include "support/entries.h"

#include "support/servers.h"

namespace vardek::test {

std::string entry(const std::string& protocol, int64_t seconds, const std::string& ip) {
  return protocol + ":" + std::to_string(seconds) + ":" + ip;
}

std::vector<std::vector<std::string>> seedCommands(const std::string& user,
                                                   const std::vector<std::string>& entries) {
  std::vector<std::string> push = {"RPUSH", user, kHead};
  push.insert(push.end(), entries.begin(), entries.end());
  return {std::move(push), {"SADD", "llindex", user}};
}

void seed(RedisClient& redis, const std::string& user, const std::vector<std::string>& entries) {
  for (const auto& command : seedCommands(user, entries)) redis.cmd(command);
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character on, not past the match, so overlaps count: "aa" stands twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace vardek::test
