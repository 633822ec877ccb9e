// Replay records of one sampled moment: Frame, the per-player State with its
// Visual and Motion detail, Bomb, Score and Point.
//
// Plain values with no behaviour; their JSON form lives in json.h.
// Naming: records keep their names (Match, RoundData); fields are the JSON
// keys in snake_case (`flashMs` is `flash_ms`). Every field has a default
// initializer, so designated initializers (Event{.id = "1", .kind = "kill"})
// build records without missing-field warnings.
// Conventions shared by every replay record:
//   - times are signed milliseconds on the demo clock (since the start of the
//     recording), never wall-clock; ticks are the game's signed tick numbers;
//   - a side is "CT" or "T", empty when the team was neither;
//   - a player is named by its player id (decimal SteamID64, or "bot-" and the
//     user id); an absent player is the empty text;
//   - std::optional marks a value that is absent rather than zero when unknown.
// Safe to share between threads when not mutated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::replay {

// A position or velocity in world units (`z` is height). A position that is
// not finite in every coordinate is never stored: its holder carries none, and
// the JSON writers leave such a value out.
struct Point {
  double x = 0;
  double y = 0;
  double z = 0;

  bool operator==(const Point&) const = default;
};

// Team scores.
struct Score {
  int ct = 0;
  int t = 0;

  bool operator==(const Score&) const = default;
};

// Movement detail of a living player in one frame.
struct Motion {
  std::optional<bool> grounded{};
  std::optional<bool> walking{};
  std::optional<Point> velocity{};  // world units per second, whole numbers
  double travel = 0;              // horizontal distance of the current run, one decimal
  std::optional<std::int64_t> airborne_ms{};  // when the current airborne phase began
  std::optional<std::int64_t> land_ms{};      // when the player last landed

  bool operator==(const Motion&) const = default;
};

// Visual detail of a living player in one frame, for the 3D view.
struct Visual {
  std::string player_model{};  // model handle as decimal text
  std::string weapon_model{};
  std::uint32_t weapon_id = 0;    // item definition index
  std::uint32_t weapon_paint = 0; // paint kit
  std::uint32_t glove_id = 0;
  std::uint32_t glove_paint = 0;
  std::optional<bool> scoped{};
  std::optional<bool> left_hand{};
  std::optional<bool> reloading{};
  std::optional<std::int64_t> reload_ms{};  // when the current reload was first seen
  std::optional<double> view_fov{};
  std::uint32_t camera_fov = 0;
  std::optional<Point> view_offset{};
  std::optional<double> crouch{};  // duck amount 0..1
  std::optional<Motion> motion{};

  bool operator==(const Visual&) const = default;
};

// One player in one frame.
struct State {
  std::string id{};
  std::string side{};
  std::optional<Point> position{};
  std::optional<Point> eyes{};
  std::optional<double> yaw{};  // degrees; present together with pitch
  std::optional<double> pitch{};
  bool alive = false;
  int hp = 0;
  std::string weapon{};  // active weapon name, empty when none
  std::optional<Visual> visual{};
  // Equipment and cash, each absent when unknown. Armour, helmet, kit and
  // items are read for living players only; money whenever the controller
  // reports it.
  std::optional<std::int64_t> money{};  // cash in hand
  std::optional<std::int64_t> armor{};  // armour points
  std::optional<bool> helmet{};
  std::optional<bool> kit{};            // defuse kit
  // Carried weapons and grenades by weapon name: primary weapons, pistols,
  // grenades, then knife, bomb and other gear; duplicates kept.
  std::vector<std::string> items{};

  bool operator==(const State&) const = default;
};

// Bomb state: status is one of "carried", "dropped", "planting", "planted",
// "defusing", "defused", "exploded".
struct Bomb {
  std::optional<Point> position{};
  std::string status{};
  std::string carrier{};  // player id, empty when nobody carries it

  bool operator==(const Bomb&) const = default;
};

// One sampled moment of a round; `ms` strictly increases within a round.
struct Frame {
  std::int64_t ms = 0;
  std::int64_t tick = 0;
  std::vector<State> players{};  // sides CT and T only, sorted by id
  std::optional<Bomb> bomb{};
  std::optional<Score> score{};
  std::vector<Point> fires{};  // centres of burning fire patches, any order

  bool operator==(const Frame&) const = default;
};

}  // namespace korvane::replay
