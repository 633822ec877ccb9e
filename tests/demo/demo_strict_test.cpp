// The strict reading on the game's own recordings: they hold nothing the
// game never writes, so every check must stay silent on them, and the
// strict reading sees the same entities as the normal one.
#include <gtest/gtest.h>

#include <fstream>

#include "demo/demo_parser.h"
#include "demo_test_util.h"

namespace korvane::demo {
namespace {

using testing::DemoPath;

TEST(StrictReading, RealRecordingsYieldNoReport) {
  for (const char* name : {"14011.dem", "14065.dem", "14090.dem", "14132.dem", "14150_ag2.dem", "14155.dem", "14160.dem"}) {
    SCOPED_TRACE(name);
    std::ifstream strict_in(DemoPath(name), std::ios::binary), plain_in(DemoPath(name), std::ios::binary);
    DemoParserOptions options;
    options.strict = true;
    DemoParser strict(StreamSource(strict_in), options), plain(StreamSource(plain_in));
    ASSERT_TRUE(strict.ParseToEnd().ok());
    ASSERT_TRUE(plain.ParseToEnd().ok());
    for (const StrictReport& r : strict.strict_log().reports()) ADD_FAILURE() << r.tick << " " << r.entity << " " << r.what;
    EXPECT_EQ(strict.strict_log().count(), 0u);
    EXPECT_EQ(plain.strict_log().count(), 0u);
    size_t live_strict = 0, live_plain = 0;
    for (const auto& e : strict.entities().entities()) live_strict += e != nullptr;
    for (const auto& e : plain.entities().entities()) live_plain += e != nullptr;
    EXPECT_EQ(live_strict, live_plain);
    EXPECT_GT(live_plain, 100u);
  }
}

}  // namespace
}  // namespace korvane::demo
