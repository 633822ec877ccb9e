#include "replay/parse/economy.h"

#include <algorithm>

namespace korvane::replay {

std::string ClassifyBuy(const BuyInput& in) {
  if (in.players <= 0) return {};
  // Compared as totals, so the average needs no rounding.
  auto below = [&](std::int64_t per_player) { return in.equipment < per_player * in.players; };
  // More than the start money buys is no pistol round (overtime halves start
  // with full money): the value decides then.
  if (in.first_of_half && in.equipment <= kPistolRoundMaxValue * in.players) return "pistol";
  if (below(kEcoBelowValue)) return "eco";
  if (below(kFullFromValue)) return "force";
  return "full";
}

bool SidesSwapped(const RoundEconomy& before, const RoundEconomy& now) {
  size_t moved = 0;
  for (const std::string& id : now.ct.players) {
    moved += std::binary_search(before.t.players.begin(), before.t.players.end(), id);
  }
  return !now.ct.players.empty() && 2 * moved > now.ct.players.size();
}

void ClassifyEconomy(const RoundEconomy* previous, RoundEconomy* economy) {
  bool first = !previous || SidesSwapped(*previous, *economy);
  for (TeamEconomy* side : {&economy->ct, &economy->t}) {
    side->buy = ClassifyBuy({first, static_cast<int>(side->players.size()), side->equipment});
  }
}

}  // namespace korvane::replay
