// What the test server fixtures share: each server runs as a child process
// of the test program in a fresh folder under /tmp, with its output in a log
// file there and PR_SET_PDEATHSIG, so that a test program that dies without
// running its destructors takes its servers with it. A server that cannot be
// started fails the test with the tail of its output and aborts it by an
// exception, which GoogleTest reports as a failure of the test that needed it.
#pragma once

#include <signal.h>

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
// /dev/null and its output appended to logPath; gives its pid. With a user
// name and the test program running as root, the child runs as that system
// user (PostgreSQL refuses to run as root).
int spawnServer(const std::vector<std::string>& args, const std::string& logPath,
                const std::string& user = "");

// Runs a command to its end like spawnServer; gives its exit status, -1 when
// it did not exit normally.
int runToEnd(const std::vector<std::string>& args, const std::string& logPath,
             const std::string& user = "");

// Gives a folder to a system user when running as root, so that a server run
// as that user (spawnServer) can write in it.
void handOver(const std::string& dir, const std::string& user);

// Waits until ready() holds; fails with the server's output when the child
// ends or 30 s pass first.
void awaitServer(int* pid, const std::string& name, const std::string& logPath,
                 const std::function<bool()>& ready);

// The signal (SIGTERM unless given), then SIGKILL after 10 s; reaps the
// child and sets *pid to -1. Does nothing when *pid is not positive.
void stopServer(int* pid, int signal = SIGTERM);

}  // namespace vardek::test
