// Spray review: long rifle bursts whose opening shots hit an
// opponent while the rest of the burst hit nothing, although that opponent
// was still alive at the end of the burst.
//
// Preconditions: the round's events and frames are ordered by `ms`. Pure;
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "replay/model/model.h"

namespace korvane::replay {

// True for the rifles whose sprays are reviewed: "ak-47", "m4a4", "m4a1",
// "m4a1-s", "famas", "galil ar", "aug", "sg 553".
bool SprayWeapon(std::string_view weapon);

// The "spray" findings of one round: at most one per player, for the
// player's earliest qualifying burst at or after `window_start`, ordered by
// the player's first reviewed shot.
std::vector<Advice> SprayReview(std::int64_t window_start, const RoundData& round);

}  // namespace korvane::replay
