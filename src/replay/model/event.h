// Replay records of what happened in a round: Event (with DefuseTiming), the
// grenade flight Trail and the area UtilityEffect.
//
// Plain values; JSON in json.h; conventions as in frame.h.
// Safe to share between threads when not mutated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/model/frame.h"

namespace korvane::replay {

// Bomb-clock reading of a defuse, in whole milliseconds.
struct DefuseTiming {
  std::int64_t remaining_ms = 0;  // time left on the bomb clock when the defuse began
  std::int64_t required_ms = 0;   // the defuse duration

  bool operator==(const DefuseTiming&) const = default;
};

// Something that happened. `id` is the decimal sequence number within the
// match, from "1" up in recording order; readers order by `ms`, then by `id`
// as a number. `kind` is one of "shot", "damage", "kill", "flash", "grenade",
// "c4_pickup", "c4_drop", "c4_plant_begin", "c4_plant_abort", "c4_planted",
// "c4_defuse_begin", "c4_defuse_abort", "c4_defused", "c4_exploded".
struct Event {
  std::string id{};
  std::string kind{};
  int round = 0;
  std::int64_t ms = 0;
  std::int64_t tick = 0;
  std::string actor{};        // shooter, attacker, killer, thrower, flasher, bomb handler
  std::string target{};       // damaged, killed or flashed player
  std::string side{};         // side of the actor
  std::string target_side{};  // side of the target
  std::string weapon{};       // "c4" for bomb events, "flash" for flash events
  bool headshot = false;
  int damage = 0;                 // health damage actually taken (damage events)
  std::optional<double> speed{};  // shooter's horizontal speed (shot events)
  std::int64_t flash_ms = 0;      // blindness duration (flash events)
  std::vector<std::string> utility{};    // victim's grenades, sorted (kill events)
  std::optional<Point> position{};       // victim, projectile or bomb position
  std::vector<std::string> witnesses{};  // teammates who had the killer spotted, sorted
  std::optional<DefuseTiming> defuse_timing{};  // on "c4_defuse_begin" only
  std::string assister{};  // player id credited with the assist (kill events); empty when none

  bool operator==(const Event&) const = default;
};

// One point of a grenade's flight; its JSON is flat: `ms`, `x`, `y`, `z`.
struct TrailPoint {
  std::int64_t ms = 0;
  Point position{};

  bool operator==(const TrailPoint&) const = default;
};

// The flight of one thrown grenade. `id` is the round number and the throw
// event's id joined by "-" ("7-215"); a stored trail has at least two points.
struct Trail {
  std::string id{};
  std::string weapon{};
  std::vector<TrailPoint> points{};  // time order
  std::int64_t flight_end = 0;     // detonation or projectile removal; 0 when unknown

  bool operator==(const Trail&) const = default;
};

// The area effect of a grenade: kind "smoke", "hegrenade" or "flash".
struct UtilityEffect {
  std::string kind{};
  std::int64_t start = 0;  // detonation
  std::int64_t end = 0;    // never later than the round's end
  Point position{};
  std::string side{};  // side of the thrower
  bool estimated_end = false;  // end not observed: start + 20 s, capped

  bool operator==(const UtilityEffect&) const = default;
};

}  // namespace korvane::replay
