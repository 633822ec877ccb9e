// Decision findings at enemy kills: support fire, winning a
// duel by repositioning, dying with a grenade in hand, a passed-up trade, an
// isolated fight, dying with the bomb far from the team, and re-engaging the
// same opponent after a short break.
//
// In every function `kill` is an enemy kill for which OpposingPlayers holds;
// the killer is `kill.actor`, the victim `kill.target`. Preconditions: the
// round's events and frames are ordered by `ms`. Pure; safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// The findings at one kill, in this order when present: "support_fire",
// "decision_reset", "decision_utility_ready", "decision_trade_window",
// "decision_isolated", "decision_carrier".
std::vector<Advice> EliminationDecisions(std::int64_t window_start, std::int64_t window_end, const RoundData& round,
                                         const Event& kill);

// "decision_reset" about the killer. `frame` is the victim frame (the frame
// at most 180 ms before the kill); `first_hit` the victim's early hit on the
// killer, or nullptr.
std::optional<Advice> RepositionWin(const RoundData& round, const Frame& frame, const Event& kill,
                                    const Event* first_hit);

// "decision_utility_ready" about the victim; `warning` is the killer's early
// hit on the victim, or nullptr.
std::optional<Advice> HeldGrenade(const RoundData& round, const Event& kill, const Event* warning);

// Within the 2 s after the kill neither the killer nor `teammate` died and
// `teammate` did not damage the killer; false when the review window ends
// before those 2 s are over.
bool NoReply(const std::vector<Event>& events, std::string_view teammate, std::int64_t window_end, const Event& kill);

// "decision_reengage" about the victim of the kill at `kill_index` of
// `round.events`. Precondition: kill_index < round.events.size().
std::optional<Advice> RepeatDuelDecision(std::size_t kill_index, std::int64_t window_start, const RoundData& round);

}  // namespace korvane::replay
