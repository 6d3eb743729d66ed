// The argument vector of one Redis command in the form hiredis takes it
// (redisCommandArgv, redisAppendCommandArgv): a pointer and a length per
// argument, so that arguments may hold any bytes, NUL included. Each pointer
// points into the strings given, which must outlive the value. A plain value;
// one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vardek::test {

class RedisArgs {
 public:
  explicit RedisArgs(const std::vector<std::string>& args) {
    argv_.reserve(args.size());
    lens_.reserve(args.size());
    for (const std::string& a : args) {
      argv_.push_back(a.data());
      lens_.push_back(a.size());
    }
  }

  int argc() const { return static_cast<int>(argv_.size()); }
  const char** argv() { return argv_.data(); }
  const size_t* lens() const { return lens_.data(); }

 private:
  std::vector<const char*> argv_;
  std::vector<size_t> lens_;
};

}  // namespace vardek::test
