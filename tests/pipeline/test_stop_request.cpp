// The stop request: the EXIT lines and the cleared flags, one set of lines
// however many requests, nothing after the end of the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "pipeline/stop_request.h"
#include "support/e2e.h"
#include "support/entries.h"
#include "support/sinks.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

using test::allCleared;
using test::countOf;
using test::readFile;
using test::Sinks;
using test::tempPath;

TEST(StopRequest, ExitLinesPerIndexThenFlagsCleared) {
  StopRequest s(2);
  ASSERT_TRUE(s.running(0).load());
  ASSERT_TRUE(s.running(1).load());
  Sinks sinks;
  s.request("test");
  sinks.restore();
  EXPECT_FALSE(s.running(0).load());
  EXPECT_FALSE(s.running(1).load());
  EXPECT_EQ(sinks.out(), "EXIT  0\nEXIT  1\n");
  // The first request says what asked for it, before the EXIT lines.
  const std::regex logForm(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Stop requested: test\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d EXIT  0\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d EXIT  1\n)");
  EXPECT_TRUE(std::regex_match(sinks.log(), logForm)) << sinks.log();
}

TEST(StopRequest, RepeatedRequestsWriteTheLinesOnce) {
  StopRequest s(3);
  Sinks sinks;
  s.request("test");
  s.request("test");
  sinks.restore();
  EXPECT_TRUE(allCleared(s));
  EXPECT_EQ(sinks.out(), "EXIT  0\nEXIT  1\nEXIT  2\n");
  EXPECT_EQ(countOf(sinks.log(), "EXIT  "), 3u);
  // Only the first request of the run says why.
  EXPECT_EQ(countOf(sinks.log(), "Stop requested: "), 1u);
}

TEST(StopRequest, ConcurrentZeroWritesOnlyTheCause) {
  StopRequest s(0);
  Sinks sinks;
  s.request("test");
  sinks.restore();
  EXPECT_EQ(sinks.out(), "");
  EXPECT_TRUE(std::regex_match(sinks.log(), std::regex(R"(\S+ \S+ Stop requested: test\n)")))
      << sinks.log();
}

// Once the run has written its Stop line, a request (a late signal, the run
// timer while a report waits) writes nothing and clears nothing.
TEST(StopRequest, AfterTheEndARequestWritesNothing) {
  StopRequest s(2);
  Sinks sinks;
  s.end();
  s.request("run timeout 1s reached");
  sinks.restore();
  EXPECT_EQ(sinks.out(), "");
  EXPECT_EQ(sinks.log(), "");
  EXPECT_TRUE(s.running(0).load());
}

// The hook runs once, after the lines, also when set after the request; an
// ended request calls none.
TEST(StopRequest, HookRunsOnceOnTheFirstRequest) {
  struct Case {
    std::string name;
    bool requestFirst, endFirst;
    int calls;
  };
  const Case cases[] = {{"hook, then requests", false, false, 1},
                        {"request, then hook", true, false, 1},
                        {"ended, then request", false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopRequest s(1);
    Sinks sinks;
    int calls = 0;
    bool afterLines = false;
    if (c.endFirst) s.end();
    if (c.requestFirst) s.request("test");
    s.onRequest([&] {
      ++calls;
      afterLines = !s.running(0).load();
    });
    s.request("test");
    s.request("test");
    EXPECT_EQ(calls, c.calls);
    if (c.calls > 0) {
      EXPECT_TRUE(afterLines);
    }
  }
}

}  // namespace
}  // namespace vardek
