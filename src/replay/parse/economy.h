// The economy of a round: what each side had and carried when the freeze
// time ended, and the kind of buy that makes.
//
// ClassifyBuy names a side's buy from the average value its players carry
// at the freeze-time end (the free pistol alone is worth 200):
//   "pistol" — the first round of a half (the caller knows: round one, or the
//              sides swapped since the last round) with at most 1200 a player,
//              which the start money and the free pistol allow;
//   "eco"    — below 1500 a player (pistols, perhaps armour: a save);
//   "force"  — below 3700 a player (SMGs, cheap rifles, part of the team);
//   "full"   — 3700 a player or more (rifles with armour and helmet).
// A side without players gives the empty text. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "replay/model/round.h"

namespace korvane::replay {

inline constexpr std::int64_t kPistolRoundMaxValue = 1200;
inline constexpr std::int64_t kEcoBelowValue = 1500;
inline constexpr std::int64_t kFullFromValue = 3700;

struct BuyInput {
  bool first_of_half = false;
  int players = 0;
  std::int64_t equipment = 0;  // summed over the side's players
};

std::string ClassifyBuy(const BuyInput& in);

// True when most players of `now`'s CT side were on T in `before` (the
// sides swapped at a half or in overtime).
bool SidesSwapped(const RoundEconomy& before, const RoundEconomy& now);

// Fills each side's `buy` by ClassifyBuy; `previous` is the economy of the
// round before (none for the first round seen).
void ClassifyEconomy(const RoundEconomy* previous, RoundEconomy* economy);

}  // namespace korvane::replay
