// korvane-inspect --review: a match's analysis read without the service.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korvane {
namespace {

TEST(InspectReview, PrintsEveryRoundThenThePerformance) {
  std::string demo = "/tmp/korvane-inspect-review-" + std::to_string(::getpid()) + ".dem";
  std::string out = demo + ".jsonl";
  ProcessOptions forge;
  forge.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-forge", "--full-match", "5",
                std::string(KORVANE_DEMOS_DIR) + "/14160.dem", demo};
  forge.stdout_path = "/dev/null";
  auto f = Process::Start(forge);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->Wait(std::chrono::seconds(120)), 0);
  ProcessOptions inspect;
  inspect.argv = {std::string(KORVANE_BINARY_DIR) + "/korvane-inspect", "--review", demo};
  inspect.stdout_path = out;
  auto p = Process::Start(inspect);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Wait(std::chrono::seconds(120)), 0);
  std::ifstream in(out);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::remove(demo.c_str());
  std::remove(out.c_str());
  // Seed 5 is won 13:6: nineteen rounds, then the performance.
  ASSERT_EQ(lines.size(), 20u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["round"], static_cast<int>(i + 1));
    EXPECT_TRUE(lines[i]["highlights"].is_array());
    EXPECT_TRUE(lines[i]["advice"].is_array());
  }
  EXPECT_EQ(lines.back()["rounds"], static_cast<int>(lines.size() - 1));
  EXPECT_EQ(lines.back()["players"].size(), 10u);
}

}  // namespace
}  // namespace korvane
