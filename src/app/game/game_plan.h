// Where the game should show a demo: the game tick of a replay moment and the
// player to watch, computed from the stored replay. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/result.h"
#include "replay/model/model.h"

namespace korvane::app {
class Server;
}

namespace korvane::app::game {

inline constexpr const char* kMsgOutsideRound = "所选时间不在回合内";
inline constexpr const char* kMsgUnknownPlayer = "所选选手不在名单中";
inline constexpr const char* kMsgNoTickRate = "该 Demo 缺少原画定位所需的时间信息";
inline constexpr const char* kMsgNoTick = "所选时间缺少原画定位记录";

struct GamePlan {
  int64_t tick = 0;
  double tick_rate = 0;
  replay::Player player;  // empty values when no player was chosen
};

// {"tick", "tickRate", "player": {"id", "name", "side"}}.
nlohmann::json GamePlanJson(const GamePlan& plan);

// The game tick of replay time `ms` in `data`: the tick of an event at
// exactly `ms` (when it has one), else the closest frame's tick moved by the
// time difference at `tick_rate` (rounded half away from zero, never below 0);
// -1 when the data has no frames.
int64_t GameTick(const replay::RoundData& data, int64_t ms, double tick_rate);

// The plan for `ms` in round `round` of the ready demo `demo_id`, watching the
// player with id `player` (may be empty). Refusals: 400 kMsgOutsideRound or
// kMsgUnknownPlayer, 409 kMsgNoTickRate or kMsgNoTick; NotFound when the
// demo has no ready replay.
Result<GamePlan> MakeGamePlan(Server& s, const ContextPtr& ctx, const std::string& demo_id, int round, int64_t ms,
                              const std::string& player);

}  // namespace korvane::app::game
