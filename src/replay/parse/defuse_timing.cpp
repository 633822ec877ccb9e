/*
 * Finds the planted bomb a given player is defusing and turns its clock into the time left and the
 * defuse length. ObserveDefuseTiming matches the defuser handle to the player's id and passes
 * three readings to DefuseTimingFromClock, which rejects values that do not fit together. Nothing
 * is kept between calls, so an empty result can be tried again later.
 */
#include "replay/parse/defuse_timing.h"

#include <cmath>
#include <stdexcept>

#include "replay/parse/names.h"
#include "replay/parse/visual_props.h"

namespace korvane::replay {

std::optional<DefuseTiming> DefuseTimingFromClock(std::optional<double> length, std::optional<double> countdown,
                                                  std::optional<double> blow) {
  if (!length || !countdown || !blow) return std::nullopt;
  double l = *length, c = *countdown, b = *blow;
  // Written as a negated "all hold" test so that a NaN reading, which fails every comparison, is
  // rejected too.
  if (!(l >= 1 && l <= 20 && l <= c && b > 0)) return std::nullopt;
  // C - L is when the defuse began. With L = 5, C = 105 and B = 130 it began at 100, leaving 30 s:
  // the result is 30000 and 5000 ms.
  double remaining = b - (c - l);
  if (!std::isfinite(remaining) || remaining <= 0 || remaining > 120) return std::nullopt;
  return DefuseTiming{static_cast<std::int64_t>(std::round(remaining * 1000)),
                      static_cast<std::int64_t>(std::round(l * 1000))};
}

namespace {

const demo::PropertyKey kBeingDefused("m_bBeingDefused");
const demo::PropertyKey kBombDefuser("m_hBombDefuser");
const demo::PropertyKey kDefuseLength("m_flDefuseLength");
const demo::PropertyKey kDefuseCountDown("m_flDefuseCountDown");
const demo::PropertyKey kC4Blow("m_flC4Blow");

}  // namespace

std::optional<DefuseTiming> ObserveDefuseTiming(const game::GameState& state, const std::string& player_id) {
  if (player_id.empty()) return std::nullopt;
  for (const auto& e : state.entities()) {
    if (!e || e->class_name() != "CPlantedC4") continue;
    std::optional<demo::Value> defusing = e->Get(kBeingDefused);
    if (!defusing || !defusing->is(demo::ValueType::kBool) || !defusing->b) continue;
    std::optional<demo::Value> defuser = e->Get(kBombDefuser);
    if (!defuser) continue;
    if (!defuser->is(demo::ValueType::kUInt64)) {
      throw std::runtime_error("CPlantedC4.m_hBombDefuser is " + std::string(demo::ValueTypeName(defuser->type)) +
                               ", not an entity handle");
    }
    // PlayerId gives an empty string for a null player, which cannot match because an empty
    // player_id returned earlier.
    if (PlayerId(state.player_by_pawn_handle(defuser->u64)) != player_id) continue;
    EntityProps props(*e);
    std::optional<DefuseTiming> t = DefuseTimingFromClock(
        BombClock(props, kDefuseLength), BombClock(props, kDefuseCountDown), BombClock(props, kC4Blow));
    // Readings that fail the checks do not end the search; a later bomb entity may still qualify.
    if (t) return t;
  }
  return std::nullopt;
}

}  // namespace korvane::replay
