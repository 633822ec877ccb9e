// The game's map overview description, resource/overviews/<map>.txt: where the
// radar image sits in the world and, for maps with several floors, which
// heights each image covers. KeyValues text: quoted (or bare) keys and values,
// nested { } blocks, // comments; keys compared without regard to case.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::game::files {

// One node of a KeyValues document: a value or a block of children.
struct KeyValue {
  std::string key;
  std::string value;
  std::vector<KeyValue> children;
  bool block = false;
  // The first child named `key` (any case), or nullptr.
  const KeyValue* Child(std::string_view key) const;
};

// The top-level nodes of a KeyValues text. Corruption for unbalanced blocks,
// an unterminated string, more than 64 levels or more than 100000 nodes.
Result<std::vector<KeyValue>> ParseKeyValues(std::string_view text);

struct OverviewLevel {
  std::string name;  // "default" for the main image, "lower" and others for the rest
  double altitude_min = 0;
  double altitude_max = 0;
};

struct Overview {
  std::string map;
  double pos_x = 0;  // world x at the image's left edge
  double pos_y = 0;  // world y at the image's top edge
  double scale = 0;  // world units per pixel of a 1024-pixel image
  std::vector<OverviewLevel> levels;  // empty for a map of one floor
};

// The image pixel (on the 1024-pixel reference image) of world point (x, y):
// x grows right and world y north, image rows down.
struct OverviewPixel {
  double x = 0, y = 0;
};
OverviewPixel WorldToPixel(const Overview& o, double x, double y);

// The level whose altitudes hold `z` (a height on a boundary belongs to the
// level above it), or nullptr for a one-floor map or a height outside all.
const OverviewLevel* LevelAt(const Overview& o, double z);

// Reads an overview file. Corruption unless pos_x, pos_y and a positive scale
// are finite numbers.
Result<Overview> ParseOverview(std::string_view text);

}  // namespace korvane::game::files
