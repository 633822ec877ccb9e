// Defuse timing: the bomb-clock reading attached to a
// "c4_defuse_begin" event — how much time was left when the defuse began and
// how long the defuse takes.
//
// The parse calls ObserveDefuseTiming for up to 180 ms after the event with
// the event's actor. The planted bomb ("CPlantedC4") qualifies when it is
// being defused by that player; its clock gives L = "m_flDefuseLength",
// C = "m_flDefuseCountDown", B = "m_flC4Blow" (seconds of game time).
// Not thread-safe beyond the game state's own rules.
#pragma once

#include <optional>
#include <string>

#include "game/state.h"
#include "replay/model/event.h"

namespace korvane::replay {

// The timing from the three clock readings (absent when not read): needs
// 1 <= L <= 20, L <= C, B > 0, and a remaining time B - (C - L) that is
// finite, above 0 and at most 120 s; milliseconds rounded half away from zero.
std::optional<DefuseTiming> DefuseTimingFromClock(std::optional<double> length, std::optional<double> countdown,
                                                  std::optional<double> blow);

// The timing of the defuse `player_id` is doing, from the first planted bomb
// that qualifies and reads validly; nullopt when none (or the id is empty).
// A defuser handle that is not an unsigned 64-bit value throws
// std::runtime_error (a parse failure).
std::optional<DefuseTiming> ObserveDefuseTiming(const game::GameState& state, const std::string& player_id);

}  // namespace korvane::replay
