// eliminationDecisions: the collection pass over the 5 s before a
// kill, then support fire, the reposition and held-grenade checks, the trade
// window, the isolated fight and the lone bomb carrier.
#include "replay/review/decisions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "replay/review/findings.h"
#include "replay/review/ops.h"

namespace korvane::replay {

namespace {

// What the collection pass remembers from the hits before a kill.
struct KillContext {
  const Event* support = nullptr;                      // a teammate of the killer hit the victim
  const Event* warning = nullptr;                      // the killer hit the victim >= 850 ms before
  const Event* first_hit = nullptr;                    // the victim hit the killer >= 900 ms before
  std::map<std::string, const Event*> hits_on_killer;  // victim's teammates' hits, by actor
};

bool QualifyingHit(const Event& e) { return e.kind == "damage" && OpposingPlayers(e) && IsFirearm(e.weapon); }

KillContext Collect(std::int64_t window_start, const RoundData& round, const Event& kill) {
  KillContext c;
  const std::string& killer = kill.actor;
  const std::string& victim = kill.target;
  for (std::size_t i = FirstEventAtOrAfter(round.events, std::max(window_start, kill.ms - 5000));
       i < round.events.size() && round.events[i].ms < kill.ms; ++i) {
    const Event& e = round.events[i];
    if (!QualifyingHit(e) || e.damage < 12) continue;
    const std::int64_t before = kill.ms - e.ms;
    if (e.target == victim && e.side == kill.side && e.actor != killer) c.support = &e;
    if (e.target == killer && e.side == kill.target_side && e.actor != victim && before <= 2200) {
      c.hits_on_killer[e.actor] = &e;
    }
    if (e.actor == killer && e.target == victim && before >= 850) c.warning = &e;
    if (e.actor == victim && e.target == killer && before >= 900) c.first_hit = &e;
  }
  return c;
}

Advice SupportFinding(const Round& round, const Event& support, const Event& kill) {
  return ReviewFinding(round, support, support.actor, "support_fire",
                       {.title = "队友接上了你的伤害",
                        .evidence = Format("你先造成 %d 点枪械伤害，队友随后在 %.1f 秒内击杀同一对手。", support.damage,
                                           Seconds(kill.ms - support.ms)),
                        .confidence = kConfidenceHigh,
                        .action = "回看第一次接触和队友接枪的位置，复用能互相覆盖的站位。",
                        .note = "伤害与击杀来自同一目标。"},
                       {EvidencePoint(support, "先打伤对手"), OtherPlayerPoint(kill, "队友完成击杀", kill.actor)});
}

// The living players around the victim in the victim frame (step 6).
struct Surroundings {
  int allies = 0;                                            // on the victim's side, the victim included
  int enemies = 0;                                           // on the other known side
  double closest = std::numeric_limits<double>::infinity();  // 3D distance to the nearest other ally
  const Event* candidate = nullptr;                          // the nearest ally's recent hit on the killer
  double best = std::numeric_limits<double>::infinity();     // horizontal distance to that ally
};

Surroundings Survey(const Frame& frame, const Point& v, const Event& kill, const KillContext& c) {
  Surroundings s;
  for (const State& p : frame.players) {
    if (!p.alive || !KnownSide(p.side)) continue;
    if (p.side != kill.target_side) {
      ++s.enemies;
      continue;
    }
    ++s.allies;
    if (p.id == kill.target || !p.position) continue;
    const double d = Distance(v, *p.position);
    const double dz = v.z - p.position->z;
    s.closest = std::min(s.closest, std::sqrt(d * d + dz * dz));
    auto hit = c.hits_on_killer.find(p.id);
    if (hit != c.hits_on_killer.end() && d < 550 && std::abs(dz) < 72 && d < s.best) {
      s.candidate = hit->second;
      s.best = d;
    }
  }
  return s;
}

Advice TradeWindowFinding(const Round& round, const Event& candidate, double best, const Event& kill) {
  return ReviewFinding(
      round, kill, candidate.actor, "decision_trade_window",
      {.title = "回看队友倒下后的补枪窗口",
       .evidence = Format(
           "你刚打伤同一对手，并在阵亡队友约 %.0f 单位内。队友倒下后 2 秒的观测窗口里没有你对该对手的后续伤害。", best),
       .confidence = kConfidenceMedium,
       .action = "同时查看自己的视角和队友死亡点，核对有没有能接上的枪线。",
       .note = "你刚对同一人造成伤害，说明之前已有接触。之后的视线和掩体需看回放。"},
      {EvidencePoint(candidate, "你打伤对手"), OtherPlayerPoint(kill, "队友阵亡", kill.target)});
}

Advice IsolatedFinding(const Round& round, const Surroundings& s, const Event& warning, const Event& kill) {
  return ReviewFinding(
      round, kill, kill.target, "decision_isolated",
      {.title = "人数优势下远离队友接战",
       .evidence = Format("阵亡前为 %dv%d，最近存活队友距你约 %.0f 单位。与这名对手交火的记录已持续约 %.1f 秒。",
                          s.allies, s.enemies, s.closest, Seconds(kill.ms - warning.ms)),
       .confidence = kConfidenceMedium,
       .action = "看第一次受伤时能否退回，或和队友约好同步再接。",
       .note = "距离是三维直线距离。是否有支援枪线或撤退路线需结合地图。"},
      {EvidencePoint(warning, "已经受到该对手伤害"), EvidencePoint(kill, "阵亡")});
}

Advice CarrierFinding(const Round& round, const Frame& frame, double closest, const Event& kill) {
  return ReviewFinding(round, kill, kill.target, "decision_carrier",
                       {.title = "携带 C4 时在队友远处阵亡",
                        .evidence = Format("阵亡前的快照记录你携带 C4，最近的存活队友距你约 %.0f 单位。", closest),
                        .confidence = kConfidenceMedium,
                        .action = "回看队友能否接包，比较让跟进的队友带包或等人到齐后的进点路径。",
                        .note = "近邻距离用于定位复看，无法判断队内沟通。"},
                       {MomentPoint(frame.ms, "带包时的站位"), EvidencePoint(kill, "携包者阵亡")});
}

}  // namespace

bool NoReply(const std::vector<Event>& events, std::string_view teammate, std::int64_t window_end, const Event& kill) {
  if (window_end < kill.ms + 2000) return false;
  for (std::size_t i = FirstEventAtOrAfter(events, kill.ms); i < events.size() && events[i].ms <= kill.ms + 2000; ++i) {
    const Event& e = events[i];
    if (e.kind == "kill" && (e.target == kill.actor || e.target == teammate)) return false;
    if (e.kind == "damage" && e.actor == teammate && e.target == kill.actor && e.damage > 0) return false;
  }
  return true;
}

std::vector<Advice> EliminationDecisions(std::int64_t window_start, std::int64_t window_end, const RoundData& round,
                                         const Event& kill) {
  std::vector<Advice> out;
  const KillContext c = Collect(window_start, round, kill);
  if (c.support != nullptr) out.push_back(SupportFinding(round, *c.support, kill));

  const Frame* frame = FrameBefore(round.frames, kill.ms - 1, 180);
  if (frame == nullptr) return out;
  const std::optional<Point> v = PlayerPosition(*frame, kill.target);
  if (!v) return out;

  if (auto reset = RepositionWin(round, *frame, kill, c.first_hit)) out.push_back(std::move(*reset));
  if (auto held = HeldGrenade(round, kill, c.warning)) out.push_back(std::move(*held));

  const Surroundings s = Survey(*frame, *v, kill, c);
  if (s.candidate != nullptr && NoReply(round.events, s.candidate->actor, window_end, kill)) {
    out.push_back(TradeWindowFinding(round, *s.candidate, s.best, kill));
  }
  const bool far_from_allies = Finite(s.closest) && s.closest >= 700;
  if (c.warning != nullptr && AllPresent(*frame, kill.target_side) && s.enemies > 0 && s.allies - s.enemies >= 2 &&
      far_from_allies) {
    out.push_back(IsolatedFinding(round, s, *c.warning, kill));
  }
  if (kill.target_side == "T" && frame->bomb && frame->bomb->carrier == kill.target && AllPresent(*frame, "T") &&
      far_from_allies) {
    out.push_back(CarrierFinding(round, *frame, s.closest, kill));
  }
  return out;
}

}  // namespace korvane::replay
