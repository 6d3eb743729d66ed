// Process-wide signal set-up that a test program needs where the run driver
// would make it: ignoring SIGPIPE, so that a write to a socket the server has
// closed fails with EPIPE instead of ending the test program. Every test
// program that uses the Redis pool directly calls it once, before its first
// test, with a line at namespace scope:
//   const bool kBrokenPipesIgnored = test::ignoreBrokenPipes();
#pragma once

#include <csignal>

namespace vardek::test {

inline bool ignoreBrokenPipes() {
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

}  // namespace vardek::test
