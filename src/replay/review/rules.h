// The rules of the round review's own: the findings the event
// walk makes (team kill, trade, flashed damage, grenade damage to a teammate,
// interrupted bomb action), the opening-shot check with its sample, and the
// team flash finding that the utility review builds on.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// One checked opening shot; a by-product for the performance builder
//, never stored.
struct OpeningSample {
  std::string player;   // the shooter
  bool steady = false;  // recorded speed at or below the weapon's steady threshold
  bool brake = false;   // estimated speed >= 0.7 x the weapon's moving threshold

  bool operator==(const OpeningSample&) const = default;
};

// "teamkill" about the killer of a kill between teammates.
Advice TeamkillFinding(const Round& round, const Event& kill);

// "trade" about the avenger: `kill` killed the player who had made `prior`.
Advice TradeFinding(const Round& round, const Event& prior, const Event& kill);

// "flashed_damage" about the damaged player: `damage` came after `flash`.
Advice FlashedDamageFinding(const Round& round, const Event& flash, const Event& damage);

// "team_utility" about the thrower of a grenade that damaged a teammate;
// `decision` is set.
Advice TeamUtilityFinding(const Round& round, const Event& damage);

// "objective" about the bomb handler whose `begin` ("c4_plant_begin" or
// "c4_defuse_begin") ended in `abort`.
Advice ObjectiveFinding(const Round& round, const Event& begin, const Event& abort);

// Result of EvaluateOpening: both absent when the shot was not checked.
struct OpeningCheck {
  std::optional<OpeningSample> sample;
  std::optional<Advice> finding;  // "stop_ready" or "moving"
};

// Checks the shot at `index` of `round.events`.
// Preconditions: index < round.events.size(); events and frames ordered by ms.
OpeningCheck EvaluateOpening(std::size_t index, std::int64_t window_start, const RoundData& round);

// "team_flash" for a group of flash events caused by one throw (or one group
// of unattributed flashes); absent when no flash in the group is on a teammate
// of the thrower.
std::optional<Advice> TeamFlashFinding(const Round& round, const std::vector<Event>& group);

}  // namespace korvane::replay
