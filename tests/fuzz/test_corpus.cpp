// Replays the kept fuzz corpus through each target with the normal build, so
// the inputs that once found new paths (and any that once failed) keep being
// checked on every test run. A target aborts on a broken invariant, which
// fails this program with the target's message and the input's file name.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/targets/login.h"
#include "../../fuzz/targets/mongo_address.h"
#include "../../fuzz/targets/options.h"
#include "../../fuzz/targets/redis_address.h"
#include "../../fuzz/targets/redis_reply.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  void (*run)(const uint8_t*, size_t);
};

class CorpusTest : public testing::TestWithParam<Target> {};

std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(CorpusTest, EveryInputKeepsTheInvariants) {
  const fs::path dir = fs::path(VARDEK_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const fs::path& f : files) {
    vardek::fuzz::currentInput() = f.string();
    const std::vector<uint8_t> data = readFile(f);
    GetParam().run(data.data(), data.size());
  }
  vardek::fuzz::currentInput().clear();
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusTest,
                         testing::Values(Target{"options", vardek::fuzz::fuzzOneOptions},
                                         Target{"login", vardek::fuzz::fuzzOneLogin},
                                         Target{"mongo_address", vardek::fuzz::fuzzOneMongoAddress},
                                         Target{"redis_reply", vardek::fuzz::fuzzOneRedisReply},
                                         Target{"redis_address",
                                                vardek::fuzz::fuzzOneRedisAddress}),
                         [](const testing::TestParamInfo<Target>& i) { return i.param.name; });

}  // namespace
