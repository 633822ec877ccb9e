// Clutches: a round won by one player left alone against one or more
// opponents after the last teammate died. Clutches finds it and describes it
// as a "clutch" Highlight with a ClutchWindow running from that teammate's
// death to the moment the round was decided; ClutchClip turns it into a Clip
// for export.
//
// Pure functions of their arguments; rounds may be processed concurrently.
#pragma once

#include <optional>
#include <vector>

#include "replay/model/finding.h"
#include "replay/model/round.h"

namespace korvane::replay {

inline constexpr char kClutchType[] = "clutch";

// Outcomes written to ClutchWindow::outcome.
inline constexpr char kClutchWonByDefuse[] = "拆包获胜";
inline constexpr char kClutchWonByExplosion[] = "C4 爆炸获胜";
inline constexpr char kClutchWonOtherwise[] = "回合获胜";

// Zero or one clutch highlight of `round`. Only a round won by the clutch
// player's side ("CT" or "T") yields one: the first kill of a winning-side
// player after which, in the frame at most 200 ms before it, exactly one
// teammate and at least one opponent remain alive. The highlight's id is
// "clutch-" and that kill's id; its label is "1v%d 残局获胜" with the number
// of opponents; its kills are the clutch player's enemy kills up to the
// decision; its evidence the starting kill, those kills and the deciding bomb
// event when there is one.
// Preconditions: events ordered by `ms` (ties in recording order), frames by
// strictly increasing `ms`.
std::vector<Highlight> Clutches(const RoundData& round);

// The highlights of type "clutch" among `highlights`, in order.
std::vector<Highlight> ClutchHighlights(const std::vector<Highlight>& highlights);

// The clip of clutch highlight `h` in `round`, padded by `before_ms` and
// `after_ms` but kept inside the round; ticks are derived from the window's
// start tick at `tick_rate` ticks per second. No clip (nullopt) when `h` has
// no window, belongs to another round, its window is empty or leaves the
// round, or the rate is not a positive finite number.
std::optional<Clip> ClutchClip(const Round& round, double tick_rate, const Highlight& h, std::int64_t before_ms,
                               std::int64_t after_ms);

}  // namespace korvane::replay
