// The walkable area of a map from a match's own positions, for maps with no
// radar image: every living player's position marked in a grid of 24-unit
// cells on the floor his height says (two floors for de_nuke, de_vertigo and
// de_train, one elsewhere), over the match's bounds and a margin. The web
// front end gathers the same grid in the browser (web/src/draw/walkable.ts);
// this one is for the tactical renderer, which sees only its clips, and is
// written in the front end's cache form. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "replay/model/frame.h"
#include "replay/model/match.h"

namespace korvane::replay {

struct WalkGrid {
  double min_x = 0;  // world x of column 0's left edge
  double max_y = 0;  // world y of row 0's top edge
  double cell = 0;
  int cols = 0;
  int rows = 0;
  std::vector<uint8_t> seen;  // 1 where a living player stood, row-major
};

struct WalkLevel {
  std::string name;
  double altitude_min = 0;
  double altitude_max = 0;
  WalkGrid grid;
};

// Empty floors for `map` (a name as the demo gives it; folder and extension
// are dropped) over `bounds`.
std::vector<WalkLevel> WalkLevels(const std::string& map, const Bounds& bounds);

// Marks every living player's position of `frames`.
void AddWalkFrames(std::vector<WalkLevel>& levels, const std::vector<Frame>& frames);

// The front end's cache form: [{ "name", "altitudeMin", "altitudeMax",
// "grid": { "minX", "maxY", "cell", "cols", "rows", "seen": base64 bits } }].
std::string WalkLevelsJson(const std::vector<WalkLevel>& levels);

}  // namespace korvane::replay
