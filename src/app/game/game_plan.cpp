#include "app/game/game_plan.h"

#include <cmath>
#include <cstdlib>

#include "app/http/request_frame.h"
#include "app/pipeline/replay_read.h"

namespace korvane::app::game {

nlohmann::json GamePlanJson(const GamePlan& plan) {
  return {{"tick", plan.tick},
          {"tickRate", plan.tick_rate},
          {"player", {{"id", plan.player.id}, {"name", plan.player.name}, {"side", plan.player.side}}}};
}

int64_t GameTick(const replay::RoundData& data, int64_t ms, double tick_rate) {
  for (const replay::Event& e : data.events) {
    if (e.ms == ms && e.tick >= 0) return e.tick;
  }
  if (data.frames.empty()) return -1;
  const replay::Frame* best = &data.frames.front();
  for (const replay::Frame& f : data.frames) {
    if (std::llabs(f.ms - ms) < std::llabs(best->ms - ms)) best = &f;
    if (f.ms >= ms) break;
  }
  int64_t tick = best->tick + static_cast<int64_t>(std::round(static_cast<double>(ms - best->ms) * tick_rate / 1000.0));
  return tick <= 0 ? 0 : tick;
}

Result<GamePlan> MakeGamePlan(Server& s, const ContextPtr& ctx, const std::string& demo_id, int round, int64_t ms,
                              const std::string& player) {
  Result<replay::Match> match = GetMatch(s, ctx, demo_id);
  if (!match.ok()) return match.status();
  const replay::Round* chosen = nullptr;
  for (const replay::Round& r : match->rounds) {
    if (r.number == round) chosen = &r;
  }
  if (chosen == nullptr || ms < chosen->start || ms > chosen->end) return ApiError(400, kMsgOutsideRound);
  GamePlan plan;
  if (!player.empty()) {
    bool found = false;
    for (const replay::Player& p : match->players) {
      if (p.id == player) {
        plan.player = p;
        found = true;
        break;
      }
    }
    if (!found) return ApiError(400, kMsgUnknownPlayer);
  }
  if (!(match->tick_rate > 0)) return ApiError(409, kMsgNoTickRate);
  plan.tick_rate = match->tick_rate;
  Result<replay::RoundData> data = LoadRound(s, ctx, demo_id, round, ms - 250, ms + 250);
  if (!data.ok()) return data.status();
  plan.tick = GameTick(*data, ms, match->tick_rate);
  if (plan.tick < 0) return ApiError(409, kMsgNoTick);
  return plan;
}

}  // namespace korvane::app::game
