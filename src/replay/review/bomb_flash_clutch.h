// Decision findings not tied to a kill: a defuse begun too
// late, a close defuse, covering the bomb handler, flashing teammates just
// before they are shot, and a won clutch.
//
// Preconditions: the round's events are ordered by `ms`. Pure; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// "decision_defuse" for a "c4_defuse_begin" by a CT whose bomb-clock reading
// says the defuse needs at least 350 ms more than was left.
std::optional<Advice> DefuseDecision(const Round& round, const Event& e);

// For a completed bomb action `done` ("c4_planted", "c4_defused" or
// "c4_exploded") and the same player's pending begin event `begin` (an empty
// Event when there is none): at most one "decision_defuse_ok" or
// "decision_cover" finding.
std::vector<Advice> ObjectiveDecisions(std::int64_t window_start, const RoundData& round, const Event& done,
                                       const Event& begin);

// `finding` (the "team_flash" made for `group`), turned into a
// "decision_flash" when a flashed teammate was shot within the blindness
// window; otherwise unchanged.
Advice FlashTimingDecision(const std::vector<Event>& group, const RoundData& round, Advice finding);

// One "decision_clutch" per clutch highlight with a window and a non-empty
// evidence list, in highlight order.
std::vector<Advice> ClutchDecisions(const std::vector<Highlight>& clutches, const RoundData& round);

}  // namespace korvane::replay
