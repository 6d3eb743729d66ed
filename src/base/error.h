// Error is the failure half of a result: a default-made Error is ok(), any
// other carries the message that the system prints after its fixed texts
// ("Insert error: ", "LLINDEX empty: ", ...). A code lets a caller tell one
// kind of failure from the others without comparing message texts (the Redis
// null reply, for example). Errors are plain values: copy them freely; const
// methods may be called from many threads at once.
//
// The one error type of the system: a function that can fail returns an
// Error (its result, if any, through an out-parameter). It is nodiscard, so
// a caller that drops one on purpose says why with a (void) cast and a
// comment; any other drop does not build.
#pragma once

#include <string>
#include <utility>

namespace vardek {

class [[nodiscard]] Error {
 public:
  // Codes shared across subsystems; each subsystem may add its own above 100.
  static constexpr int kGeneric = 1;

  Error() = default;
  explicit Error(std::string message, int code = kGeneric)
      : failed_(true), code_(code), message_(std::move(message)) {}

  // True when this is a success; read like a status: `if (!err.ok())`.
  bool ok() const { return !failed_; }
  explicit operator bool() const = delete;
  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  bool failed_ = false;
  int code_ = 0;
  std::string message_;
};

}  // namespace vardek
