// FullMatchScript: a plausible full competitive match from a seed.
//
// Ten players of two named clubs (five a side, lobby-like names, SteamIDs
// from a fixed base, the last of each side a bot), 64 ticks per second,
// played to MR12 as the game plays it: the first club to 13 wins, the side
// swap after round 12, and at 12:12 overtime (MR3 at 12,500 start money:
// first to 4 of its 6 rounds, the sides changing after 3, again at 3:3).
// Rounds come in runs (the last round's winner takes 60 % of the next).
// Freeze time with buys paid from each player's money as competitive play
// pays it (start money and cap, loss streak, round, plant, defuse and kill
// rewards; survivors keep their gun and armour), magazines emptied by shots
// and reloaded, one player who disconnects after a buy and reconnects two
// rounds later, every live player moving every tick along random waypoints
// on a de_dust2-sized floor, shots, hurts and kills (every kill takes the
// victim's health to 0 in hurts, armour absorbing as the game computes it;
// a round won without the bomb ends with the losers dead), grenades with
// flight paths (smoke, HE, flash with blinds, molotov fires), the bomb
// picked up, planted and defused or exploded; the match ends with the
// deciding round (Script::match_end). About 40 to 60 minutes of game time
// in regulation. The same seed always gives the same script. Pure
// function; thread-safe.
#pragma once

#include <cstdint>

#include "script.h"

namespace korvane::forge {

Script FullMatchScript(uint64_t seed);

}  // namespace korvane::forge
