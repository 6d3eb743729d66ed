// The check that every fuzz target uses for its invariants. A broken
// invariant is a fault like a crash: it prints what failed, and for which
// input when the caller named one, and aborts, so libFuzzer saves the input
// and the corpus replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vardek::fuzz {

// The name of the input being run, for the failure message; the corpus
// replay sets it to the file name, libFuzzer reports the input itself.
inline std::string& currentInput() {
  static std::string name;
  return name;
}

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)%s%s\n", what, file, line,
               currentInput().empty() ? "" : " input ", currentInput().c_str());
  std::abort();
}

}  // namespace vardek::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::vardek::fuzz::checkFailed(#cond, __FILE__, __LINE__))
