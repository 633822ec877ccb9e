/*
 * Turns player positions into occupancy grids, one per floor, and serializes them as JSON.
 * WalkLevels fixes the floors and grid geometry first, AddWalkFrames then sets cells and may be
 * called repeatedly since marks are never cleared, and WalkLevelsJson packs the result. The level
 * vector the caller holds is the sole state.
 */
#include "replay/walkable/walkable.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace korvane::replay {
namespace {

constexpr double kCell = 24;
constexpr double kMargin = 160;
constexpr double kMaxCells = 1024;
constexpr double kFar = 1e6;

// The heights that split the two-floor maps, as their overview files give them.
bool KnownSplit(const std::string& map, double* split) {
  if (map == "de_nuke") return *split = -495, true;
  if (map == "de_vertigo") return *split = 11700, true;
  if (map == "de_train") return *split = -50, true;
  return false;
}

// Cuts the folder before looking for the dot, so a dot in a folder name does no harm:
// "maps/de_nuke.dem" gives "de_nuke".
std::string MapLabel(const std::string& map) {
  size_t slash = map.find_last_of("/\\");
  std::string base = slash == std::string::npos ? map : map.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

WalkGrid Grid(const Bounds& b) {
  WalkGrid g;
  g.min_x = b.min_x - kMargin;
  g.max_y = b.max_y + kMargin;
  double w = std::max(1.0, b.max_x - b.min_x + 2 * kMargin);
  double h = std::max(1.0, b.max_y - b.min_y + 2 * kMargin);
  // Cells grow in whole units once the longer side would exceed 1024 cells: a side of 30320 gives
  // 29.6, so cell 30 and 1011 columns.
  g.cell = std::max(kCell, std::ceil(std::max(w, h) / kMaxCells));
  g.cols = static_cast<int>(std::ceil(w / g.cell));
  g.rows = static_cast<int>(std::ceil(h / g.cell));
  g.seen.assign(static_cast<size_t>(g.cols) * g.rows, 0);
  return g;
}

std::string Base64(const std::vector<uint8_t>& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    // Missing tail bytes stay zero in `v`; their output characters become '=' below.
    if (i + 2 < in.size()) v |= in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<WalkLevel> WalkLevels(const std::string& map, const Bounds& bounds) {
  double split = 0;
  if (!KnownSplit(MapLabel(map), &split)) return {{"default", -kFar, kFar, Grid(bounds)}};
  // Both floors share the same grid geometry, so a column and row mean the same place on each.
  return {{"default", split, kFar, Grid(bounds)}, {"lower", -kFar, split, Grid(bounds)}};
}

void AddWalkFrames(std::vector<WalkLevel>& levels, const std::vector<Frame>& frames) {
  if (levels.empty()) return;
  for (const auto& f : frames) {
    for (const auto& s : f.players) {
      if (!s.alive || !s.position) continue;
      const Point& p = *s.position;
      WalkLevel* level = &levels[0];
      for (auto& l : levels) {
        // The last match wins, so a height exactly on the split goes to "lower"; a height in no
        // range stays on the first level.
        if (p.z >= l.altitude_min && p.z <= l.altitude_max) level = &l;
      }
      WalkGrid& g = level->grid;
      double c = std::floor((p.x - g.min_x) / g.cell);
      // Rows count downward from the top edge, so a larger y gives a smaller row.
      double r = std::floor((g.max_y - p.y) / g.cell);
      // Tested as doubles before the casts, so NaN or far-off positions are dropped rather than
      // converted to an index.
      if (c >= 0 && r >= 0 && c < g.cols && r < g.rows) {
        g.seen[static_cast<size_t>(r) * g.cols + static_cast<size_t>(c)] = 1;
      }
    }
  }
}

std::string WalkLevelsJson(const std::vector<WalkLevel>& levels) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& l : levels) {
    const WalkGrid& g = l.grid;
    std::vector<uint8_t> bits((g.seen.size() + 7) / 8, 0);
    for (size_t i = 0; i < g.seen.size(); i++) {
      // Lowest bit first: cell 10 sets bit 2 of byte 1.
      if (g.seen[i]) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
    out.push_back({{"name", l.name},
                   {"altitudeMin", l.altitude_min},
                   {"altitudeMax", l.altitude_max},
                   {"grid",
                    {{"minX", g.min_x}, {"maxY", g.max_y}, {"cell", g.cell}, {"cols", g.cols}, {"rows", g.rows},
                     {"seen", Base64(bits)}}}});
  }
  return out.dump();
}

}  // namespace korvane::replay
