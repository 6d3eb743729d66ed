// The login data the tests seed into Redis and the text helpers their
// assertions share: a login entry as a mail server writes it, the head
// element every user's list starts with, the two commands that seed one user,
// and the count of a text's occurrences. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardek::test {

class RedisClient;

// The first element of every seeded list. The workers read a list from its
// second element on, so the head is never parsed, stored or removed.
inline constexpr const char* kHead = "head";

// "protocol:seconds:ip", a well-formed entry when seconds is a login time.
std::string entry(const std::string& protocol, int64_t seconds, const std::string& ip);

// RPUSH user kHead entries..., then SADD llindex user.
std::vector<std::vector<std::string>> seedCommands(const std::string& user,
                                                   const std::vector<std::string>& entries);

// Runs seedCommands(user, entries) on redis.
void seed(RedisClient& redis, const std::string& user, const std::vector<std::string>& entries);

// How often part stands in text, overlapping occurrences included.
size_t countOf(const std::string& text, const std::string& part);

}  // namespace vardek::test
