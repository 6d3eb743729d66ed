// Child processes for tests: runs a program with its own argv[0], working
// directory and extra environment, and collects standard output and standard
// error separately, byte for byte, with the exit status or the signal that
// ended it. A run has a time limit after which the child is killed.
//
// run() waits for the end; Background starts the child and returns at once,
// so a test can signal it and then collect the same Result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vardek::test {

// The built vardek binary.
inline constexpr const char* kBinary = VARDEK_BINARY;
// The test build of the same program, with shorter store limits and stop
// grace (tests/CMakeLists.txt): the Redis connect limit and I/O deadline, the
// MongoDB dial's limit, the grace period of a stop and the due time of a
// popped user's record, in milliseconds.
inline constexpr const char* kTestLimitsBinary = VARDEK_TEST_LIMITS_BINARY;
inline constexpr int kTestRedisConnectMs = VARDEK_TEST_REDIS_CONNECT_MS;
inline constexpr int kTestRedisIoMs = VARDEK_TEST_REDIS_IO_MS;
inline constexpr int kTestMongoDialMs = VARDEK_TEST_MONGO_DIAL_MS;
inline constexpr int kTestStopGraceMs = VARDEK_TEST_STOP_GRACE_MS;
inline constexpr int kTestPopDueMs = VARDEK_TEST_POP_DUE_MS;

struct Command {
  std::string path;               // executable to run
  std::vector<std::string> args;  // argv[0] and the rest; empty: argv = {NULL}
  std::string cwd;                // empty: the test's working directory
  std::vector<std::string> env;   // "NAME=value" entries set on top of ours
  // The child removes its working directory after changing into it, so that
  // the directory it runs in no longer exists.
  bool removeCwd = false;
  std::chrono::milliseconds timeout{20000};
};

struct Result {
  std::string out;         // standard output
  std::string err;         // standard error
  int status = -1;         // exit status, -1 when ended by a signal
  int signal = 0;          // signal that ended the child, 0 when it exited
  bool timedOut = false;   // killed because the time limit passed
  std::string startError;  // why the child could not be started
};

// The usual case: argv[0] is the path itself, then args.
Command command(const std::string& path, std::vector<std::string> args);

Result run(const Command& cmd);

class Background {
 public:
  explicit Background(const Command& cmd);
  ~Background();  // kills and reaps a child that is still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int sig);
  // Reads both pipes until the child ends (or the time limit since start
  // passes, then kills it) and gives the collected result.
  Result wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  Result result_;
  bool done_ = false;
};

}  // namespace vardek::test
