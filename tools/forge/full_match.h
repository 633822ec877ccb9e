// FullMatchScript: a plausible full competitive match from a seed.
//
// Ten players (five a side, SteamIDs from a fixed base), 64 ticks per
// second, at least 24 rounds with the side swap after round 12: freeze
// time with buys paid from each player's money as competitive play pays it
// (start money and cap, loss streak, round, plant, defuse and kill rewards;
// survivors keep their gun), magazines emptied by shots and reloaded, one
// player who disconnects after a buy and reconnects two rounds later, every
// live player moving every tick along random waypoints on a de_dust2-sized
// floor, shots, hurts and kills, grenades with flight paths (smoke, HE,
// flash with blinds, molotov fires), the bomb picked up, planted and
// defused or exploded. About 40 to 60 minutes of game time. The same seed
// always gives the same script. Pure function; thread-safe.
#pragma once

#include <cstdint>

#include "script.h"

namespace korvane::forge {

Script FullMatchScript(uint64_t seed);

}  // namespace korvane::forge
