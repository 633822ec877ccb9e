// Damaged demos: every truncation or corruption of a real recording must end
// in a returned error (or, for harmless flips, a clean parse), never a crash,
// a hang or a runaway allocation (the sanitizer build checks the latter two).
#include <gtest/gtest.h>

#include <random>

#include "demo/demo_parser.h"
#include "demo/demo_test_util.h"

namespace korvane::demo {
namespace {

Status ParseBytes(const std::string& bytes) {
  DemoParser parser(MemorySource(bytes));
  return parser.ParseToEnd();
}

TEST(HostileInput, TruncatedDemosEndInAnError) {
  for (const char* file : {"14132.dem", "14160.dem"}) {
    std::string demo = testing::ReadFile(testing::DemoPath(file));
    ASSERT_FALSE(demo.empty());
    std::mt19937 rng(7);
    std::vector<size_t> cuts = {0, 7, 8, 15, 16, 17, 20, demo.size() - 1};
    for (int i = 0; i < 24; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(16, demo.size() - 1)(rng));
    for (size_t cut : cuts) {
      Status s = ParseBytes(demo.substr(0, cut));
      EXPECT_FALSE(s.ok()) << file << " cut at " << cut;
      EXPECT_EQ(s.code(), Status::Code::kCorruption) << s.ToString();
    }
  }
}

TEST(HostileInput, CorruptedBytesNeverCrash) {
  for (const char* file : {"14065.dem", "14155.dem"}) {
    std::string demo = testing::ReadFile(testing::DemoPath(file));
    ASSERT_FALSE(demo.empty());
    std::mt19937 rng(11);
    int errors = 0;
    for (int round = 0; round < 40; ++round) {
      std::string bad = demo;
      int flips = 1 + round % 4;
      for (int f = 0; f < flips; ++f) {
        size_t at = std::uniform_int_distribution<size_t>(16, bad.size() - 1)(rng);
        bad[at] = static_cast<char>(bad[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(rng)));
      }
      Status s = ParseBytes(bad);
      if (!s.ok()) {
        ++errors;
        EXPECT_EQ(s.code(), Status::Code::kCorruption) << s.ToString();
      }
    }
    // Most flips land in compressed frames or bit streams and are caught.
    EXPECT_GT(errors, 0) << file;
  }
}

TEST(HostileInput, LyingSizesAreRefusedBeforeAllocating) {
  std::string head = std::string("PBDEMS2\0", 8) + std::string(8, '\0');
  const std::string frames[] = {
      // A packet frame claiming 100 MB with four bytes behind it.
      std::string("\x07\x01\x80\x80\x80\x30", 6) + "abcd",
      // A compressed frame whose snappy header claims 2 GB.
      std::string("\x47\x01\x06", 3) + std::string("\xFF\xFF\xFF\xFF\x07\x00", 6),
  };
  for (const std::string& f : frames) {
    Status s = ParseBytes(head + f);
    EXPECT_EQ(s.code(), Status::Code::kCorruption) << s.ToString();
  }
}

}  // namespace
}  // namespace korvane::demo
