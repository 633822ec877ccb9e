// Clip planning: turns a user's selection of kill ids into the Clips that an
// export renders or records. A clip covers one kill, or with `continuous` a
// run of consecutive selected kills of one player in one round; it is padded
// by fixed margins or by the surrounding fight (smart padding) and never
// reaches past the midpoint to the player's neighbouring kills. In the
// victim's view the clips follow the player who died.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "replay/model/finding.h"
#include "replay/model/round.h"

namespace korvane::replay {

// The refusals of a plan. Each is a user-facing message, carried as the
// message of an InvalidArgument status and meant to be shown as is.
inline constexpr char kClipSelectionInvalid[] = "选择 1–40 次击杀，前后留白各限 0–15 秒";
inline constexpr char kClipTickRateMissing[] = "Demo 缺少可用于定位的 tick rate";
inline constexpr char kClipKillsInvalid[] = "选择中包含无效或重复的击杀";
inline constexpr char kClipEmptyRange[] = "选择的击杀无法生成可播放的时间区间";

inline constexpr std::size_t kClipMaxKills = 40;
inline constexpr std::int64_t kClipMaxPaddingMs = 15000;

struct ClipPlanOptions {
  std::int64_t before_ms = 0;  // fixed padding before the first kill, 0..15000; unused when smart
  std::int64_t after_ms = 0;   // fixed padding after the last kill, 0..15000 (at least 100 is kept)
  bool continuous = false;     // one clip per run of consecutive selected kills of one lane
  bool smart = false;          // pad by the surrounding fight instead of before/after
  bool victim = false;         // lanes are the victims' deaths; clips end ≤ 750 ms after the last death
};

// The clips for `ids` (kill event ids in the user's order), one per run, in
// the order of the ids that made them. `rounds` are the match's rounds;
// `events` the events to plan from (the kills and, for smart padding, every
// other event of their rounds); `tick_rate` the match's ticks per second.
// Fails as a whole, with one of the messages above, when the selection or
// paddings are out of range, the tick rate is not positive and finite, an id
// is not an enemy kill of a known round or repeats, or a clip would be empty.
Result<std::vector<Clip>> PlanClips(const std::vector<Round>& rounds, const std::vector<Event>& events,
                                    const std::vector<std::string>& ids, double tick_rate,
                                    const ClipPlanOptions& options);

// Fixed padding, the killer's view.
Result<std::vector<Clip>> PlanHighlightClips(const std::vector<Round>& rounds, const std::vector<Event>& events,
                                             const std::vector<std::string>& ids, double tick_rate,
                                             std::int64_t before_ms, std::int64_t after_ms, bool continuous);

// Smart padding, the killer's view.
Result<std::vector<Clip>> PlanSmartHighlightClips(const std::vector<Round>& rounds,
                                                  const std::vector<Event>& events,
                                                  const std::vector<std::string>& ids, double tick_rate,
                                                  bool continuous);

// The victim's view: one clip per selected death, with fixed padding or, when
// `smart`, smart padding.
Result<std::vector<Clip>> PlanVictimHighlightClips(const std::vector<Round>& rounds,
                                                   const std::vector<Event>& events,
                                                   const std::vector<std::string>& ids, double tick_rate,
                                                   std::int64_t before_ms, std::int64_t after_ms, bool smart);

}  // namespace korvane::replay
