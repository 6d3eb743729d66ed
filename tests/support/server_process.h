// What the test server fixtures share: each server runs as a child process
// of the test program in a fresh folder under /tmp, with its output in a log
// file there and PR_SET_PDEATHSIG, so that a test program that dies without
// running its destructors takes its servers with it. A server that cannot be
// started fails the test with the tail of its output and aborts it by an
// exception, which GoogleTest reports as a failure of the test that needed it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vardek::test {

// ADD_FAILURE()s with what, then throws it.
[[noreturn]] void failSetup(const std::string& what);

// A new empty folder /tmp/<prefix>-XXXXXX.
std::string makeServerDir(const char* prefix);

// The last few kilobytes of a file, for failure messages.
std::string fileTail(const std::string& path);

// Starts args[0] with the rest as its arguments, standard input from
// /dev/null and its output appended to logPath; gives its pid.
int spawnServer(const std::vector<std::string>& args, const std::string& logPath);

// Waits until ready() holds; fails with the server's output when the child
// ends or 30 s pass first.
void awaitServer(int* pid, const std::string& name, const std::string& logPath,
                 const std::function<bool()>& ready);

// SIGTERM, then SIGKILL after 10 s; reaps the child and sets *pid to -1.
// Does nothing when *pid is not positive.
void stopServer(int* pid);

}  // namespace vardek::test
