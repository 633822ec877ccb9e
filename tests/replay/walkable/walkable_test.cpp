/*
 * Checks how player positions become marked grid cells, one grid per floor, and how those grids
 * are written as JSON. Frames built by hand go through AddWalkFrames, and the marks are then read
 * back by world coordinates.
 */
#include "replay/walkable/walkable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvane::replay {
namespace {

Frame At(double x, double y, double z, bool alive = true) {
  Frame f;
  State& s = f.players.emplace_back();
  s.id = "p";
  s.alive = alive;
  s.position = Point{x, y, z};
  return f;
}

// Columns count up from min_x and rows count down from max_y, stored row by row. With min_x 0 and
// cell 24, x = 100 falls in column 4. The point must lie inside the grid, as no bounds are checked
// here.
bool Seen(const WalkLevel& l, double x, double y) {
  const WalkGrid& g = l.grid;
  int c = static_cast<int>((x - g.min_x) / g.cell), r = static_cast<int>((g.max_y - y) / g.cell);
  return g.seen[static_cast<size_t>(r) * g.cols + c] == 1;
}

TEST(WalkableTest, MarksLivingPositionsOnTheirFloor) {
  Bounds b{0, 2000, 0, 1000};
  auto one = WalkLevels("maps/de_dust2.bsp", b);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].grid.cell, 24);
  EXPECT_LE(one[0].grid.min_x, 0);
  EXPECT_GE(one[0].grid.max_y, 1000);

  auto nuke = WalkLevels("de_nuke", b);
  ASSERT_EQ(nuke.size(), 2u);
  // The floors split at altitude -495: -400 belongs to the first level, -700 to the lower one.
  AddWalkFrames(nuke, {At(100, 100, -400), At(500, 500, -700), At(900, 900, -400, false), At(1e6, 0, 0)});
  EXPECT_TRUE(Seen(nuke[0], 100, 100));
  EXPECT_FALSE(Seen(nuke[1], 100, 100));
  EXPECT_TRUE(Seen(nuke[1], 500, 500));
  EXPECT_FALSE(Seen(nuke[0], 900, 900));  // the dead leave no floor
  int marked = 0;
  for (const auto& l : nuke) marked += static_cast<int>(std::count(l.grid.seen.begin(), l.grid.seen.end(), 1));
  EXPECT_EQ(marked, 2);  // the point far outside is dropped

  // The front end's cache form: the geometry and the cells as base64 bits.
  auto json = nlohmann::json::parse(WalkLevelsJson(nuke));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["name"], "lower");
  EXPECT_EQ(json[1]["altitudeMax"], -495);
  EXPECT_EQ(json[0]["grid"]["cols"], nuke[0].grid.cols);
  std::string seen = json[0]["grid"]["seen"];
  // Eight cells fit a byte, rounded up, and padded base64 turns each started group of 3 bytes into
  // 4 characters: 10 cells need 2 bytes, so 4 characters.
  size_t bytes = (nuke[0].grid.seen.size() + 7) / 8;
  EXPECT_EQ(seen.size(), 4 * ((bytes + 2) / 3));
}

}  // namespace
}  // namespace korvane::replay
