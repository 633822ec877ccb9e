/*
 * Parses real overview text files and checks the calibration read from them against a table of
 * known values. The parsed result then goes through WorldToPixel and LevelAt, which turn a world
 * position into an image pixel and a height into a named level. Small hand-written texts cover
 * what the parser refuses and the loose syntax it accepts.
 */
#include "game/files/overview.h"

#include <gtest/gtest.h>

#include "game/files/test_files.h"

namespace korvane::game::files {
namespace {

struct Spot {
  const char* map;
  double pos_x, pos_y, scale;
  int levels;
  double split;  // the height between the levels (two-level maps)
};

// The calibration of each real overview file, from the files' documented values.
const Spot kMaps[] = {
    {"de_dust2", -2476, 3239, 4.4, 0, 0},      {"de_mirage", -3230, 1713, 5.0, 0, 0},
    {"de_ancient", -2953, 2164, 5, 0, 0},      {"de_anubis", -2796, 3328, 5.22, 0, 0},
    {"de_nuke", -3453, 2887, 7, 2, -495},      {"de_vertigo", -3168, 1762, 4.0, 2, 11700},
    {"de_train", -2308, 2078, 4.082077, 2, -50},
};

Overview Load(const char* map) {
  auto o = ParseOverview(testing::Slurp(testing::MapsFile(std::string("overviews/") + map + ".txt")));
  EXPECT_TRUE(o.ok()) << map << ": " << o.status().ToString();
  // An empty Overview after a failed parse lets the caller's checks fail normally instead of
  // reading a missing value.
  return o.ok() ? *o : Overview{};
}

TEST(OverviewTest, SevenRealOverviewsCalibrate) {
  for (const Spot& s : kMaps) {
    SCOPED_TRACE(s.map);
    Overview o = Load(s.map);
    EXPECT_EQ(o.map, s.map);
    EXPECT_DOUBLE_EQ(o.pos_x, s.pos_x);
    EXPECT_DOUBLE_EQ(o.pos_y, s.pos_y);
    EXPECT_DOUBLE_EQ(o.scale, s.scale);
    // This must stop the test on a mismatch, since the levels are indexed below.
    ASSERT_EQ(o.levels.size(), static_cast<size_t>(s.levels));
    // The image's corners and its centre.
    auto top_left = WorldToPixel(o, s.pos_x, s.pos_y);
    EXPECT_NEAR(top_left.x, 0, 1e-9);
    EXPECT_NEAR(top_left.y, 0, 1e-9);
    // World y grows upwards while pixel rows grow downwards, hence plus on x and minus on y.
    auto centre = WorldToPixel(o, s.pos_x + 512 * s.scale, s.pos_y - 512 * s.scale);
    EXPECT_NEAR(centre.x, 512, 1e-6);
    EXPECT_NEAR(centre.y, 512, 1e-6);
    if (s.levels) {
      EXPECT_EQ(o.levels[0].name, "default");
      EXPECT_EQ(o.levels[1].name, "lower");
      EXPECT_EQ(LevelAt(o, s.split + 1)->name, "default");
      EXPECT_EQ(LevelAt(o, s.split)->name, "default");  // the boundary belongs to the level above
      EXPECT_EQ(LevelAt(o, s.split - 1)->name, "lower");
      // The upper level has a ceiling too, so a height far above it belongs to no level.
      EXPECT_EQ(LevelAt(o, 1e6), nullptr);
    } else {
      EXPECT_EQ(LevelAt(o, 0), nullptr);
    }
  }
}

TEST(OverviewTest, KnownSpotsFromRealDemos) {
  // de_dust2 at tick 1 of a real demo, and a de_nuke spot on the upper level.
  auto dust = WorldToPixel(Load("de_dust2"), 160.12, 2369.68);
  // x is (160.12 + 2476) / 4.4 = 599.1 and y is (3239 - 2369.68) / 4.4 = 197.6.
  EXPECT_NEAR(dust.x, 599.1, 0.1);
  EXPECT_NEAR(dust.y, 197.6, 0.1);
  Overview nuke = Load("de_nuke");
  auto p = WorldToPixel(nuke, -1874, -1076);
  EXPECT_NEAR(p.x, 225.6, 0.1);
  EXPECT_NEAR(p.y, 566.1, 0.1);
  EXPECT_EQ(LevelAt(nuke, -415.97)->name, "default");
}

TEST(OverviewTest, MalformedTextIsRefused) {
  EXPECT_FALSE(ParseOverview("").ok());
  EXPECT_FALSE(ParseOverview("\"m\" { \"pos_x\" \"1\" ").ok());
  // A zero scale has to be refused because positions are divided by it.
  EXPECT_FALSE(ParseOverview("\"m\" { \"pos_x\" \"1\" \"pos_y\" \"2\" \"scale\" \"0\" }").ok());
  EXPECT_FALSE(ParseOverview("\"m\" { \"pos_x\" \"x\" \"pos_y\" \"2\" \"scale\" \"1\" }").ok());
  EXPECT_FALSE(ParseOverview("\"m\" { \"a\" \"unterminated }").ok());
  EXPECT_FALSE(ParseKeyValues(std::string(100, '{')).ok());
  // Comments, bare words without quotes and keys in capitals are all accepted.
  auto ok = ParseOverview("// c\n m { POS_X -1 pos_y 2.5 scale 3 }");
  ASSERT_TRUE(ok.ok());
  EXPECT_DOUBLE_EQ(ok->pos_x, -1);
}

}  // namespace
}  // namespace korvane::game::files
