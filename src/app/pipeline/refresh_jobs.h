// The roster and visual refresh jobs: bring a replay published by an older
// generation of the parse up to date by parsing the stored demo again and
// patching only what changed (player names; segment objects with the visual
// detail), plus the two routes that ask for them.
#pragma once

#include <string>
#include <vector>

#include "app/pipeline/segment_staging.h"
#include "platform/context.h"
#include "platform/jobs/types.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {

class Server;
class Router;

// Generations the jobs bring a replay to.
inline constexpr int kRosterVersion = 1;
// Visual generation 5: the players' money and equipment, and the rounds' economy.
inline constexpr int kVisualVersion = 5;

inline constexpr const char* kMsgWeb3dOff = "当前版本已关闭网页 3D 回放。";
inline constexpr const char* kMsgSegmentsMismatch = "升级后的回放分段与已有记录不一致";

// A kill event of the fresh parse and the player credited with its assist.
struct KillAssist {
  std::string id;  // event id
  int64_t ms = 0;
  std::string assister;
};

// The segments a visual refresh staged for one round, and its kills' assists.
struct VisualRound {
  int number = 0;
  std::vector<StagedSegment> segments;
  std::vector<KillAssist> assists;
};

// Swaps the demo's segment keys for the staged ones in one transaction under
// the owner's storage lock and the demo's row lock, writes the fresh rounds'
// economy into the round rows and the match, and each kill's assister into
// the stored kill event of the same id and moment that has none. False without error when
// the demo is gone, not ready, or already at `fresh`'s visual generation;
// kMsgSegmentsMismatch (nothing changed) unless every stored segment window
// has exactly one staged one and no staged one is left over; the quota error
// when the new segments do not fit. `replaced` receives the keys swapped out.
Result<bool> PublishVisuals(Server& s, const ContextPtr& ctx, const std::string& demo_id, const std::string& owner,
                            const replay::Match& fresh, const std::vector<VisualRound>& rounds,
                            std::vector<std::string>* replaced);

jobs::JobOutcome RosterJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);
jobs::JobOutcome VisualJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

// POST /api/demos/{id}/refresh-roster and /refresh-visuals.
void RegisterRefreshRoutes(Server& s, Router& r);

}  // namespace korvane::app
