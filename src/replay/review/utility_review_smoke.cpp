// smokeUse, smokeMovementCue and crossesSmoke: did a smoke cut a
// fight, cover a bomb action, let a teammate enter its area, or fall on a line
// between two living players of both sides?
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "replay/review/findings.h"
#include "replay/review/ops.h"
#include "replay/review/utility_review.h"

namespace korvane::replay {

// Works on the ground plan first: the smoke's centre is projected onto the line between the
// players, and t is how far along the line that point lies. With players at (0,0) and (400,0) and
// a smoke at (200,60), t is 0.5 and the line passes 60 from the centre, inside the limit of 100.
// With all heights 0, the height test compares 55 with 45 and passes too.
bool CrossesSmoke(const Point& from, const Point& to, const Point& center) {
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double l = dx * dx + dy * dy;
  if (l < 30625) return false;  // the players are less than 175 apart
  // The length check above also keeps this division away from zero when both players stand on the
  // same spot.
  const double t = ((center.x - from.x) * dx + (center.y - from.y) * dy) / l;
  // A smoke level with the first or last 8% of the line sits at one of the players rather than
  // between them. On a line of 400 that is 32 at either end.
  if (t <= 0.08 || t >= 0.92) return false;
  const double px = from.x + t * dx - center.x;
  const double py = from.y + t * dy - center.y;
  if (std::sqrt(px * px + py * py) >= 100) return false;
  // The eye line, 55 above the feet, passes within 95 of the smoke's middle.
  return std::abs(from.z + (to.z - from.z) * t + 55 - (center.z + 45)) < 95;
}

namespace {

constexpr std::string_view kSmokeThrown = "投掷烟雾";
constexpr std::string_view kSmokeBloom = "烟雾展开";

// The one smoke effect of the throw's side (or no side) that began at the
// landing near the trail's last point; nullptr when none or several match.
const UtilityEffect* LandedSmoke(const UtilityUse& use, const Point& p, const RoundData& round) {
  const UtilityEffect* found = nullptr;
  for (const UtilityEffect& fx : round.effects) {
    if (fx.kind != "smoke" || (fx.side != use.throw_event.side && !fx.side.empty()) || fx.start != use.landing ||
        Distance(fx.position, p) > 135 || std::abs(fx.position.z - p.z) > 105) {
      continue;
    }
    // With two matching smokes there is no telling which belongs to this throw, so neither is
    // used.
    if (found != nullptr) return nullptr;
    found = &fx;
  }
  return found;
}

// Counts completed actions only; a plant or defuse that was merely begun does not qualify.
bool BombDone(const Event& e) { return e.kind == "c4_planted" || e.kind == "c4_defused"; }

// Protected fight: a teammate took gun damage before the smoke, across the
// line the smoke then covered. Absent when there was no such fight.
std::optional<Advice> ProtectedFight(UtilityUse& use, const UtilityEffect& smoke, std::size_t scan_from,
                                     std::int64_t cue_end, const RoundData& round) {
  const Event& th = use.throw_event;
  const Event* fight = nullptr;
  std::optional<Point> victim;
  for (std::size_t i = scan_from; i < round.events.size() && round.events[i].ms < smoke.start; ++i) {
    const Event& d = round.events[i];
    if (d.kind != "damage" || !OpposingPlayers(d) || !IsFirearm(d.weapon) || d.damage <= 0 ||
        d.target_side != th.side) {
      continue;
    }
    // Both positions are taken for the moment the smoke opens, not for the moment of the damage,
    // because the question is whether the smoke covers the line between them as they then stand.
    const std::optional<Point> shooter = PositionBefore(round.frames, d.actor, smoke.start);
    victim = PositionBefore(round.frames, d.target, smoke.start);
    if (shooter && victim && CrossesSmoke(*shooter, *victim, smoke.position)) {
      fight = &d;
      break;
    }
  }
  if (fight == nullptr) return std::nullopt;

  // A covered fight alone earns "review". It becomes "positive" only if the same player who was
  // hit then completes a plant or defuse within 220 of where they stood when the smoke opened.
  use.verdict = "review";
  const Event* done = nullptr;
  for (std::size_t i = scan_from; i < round.events.size() && round.events[i].ms <= cue_end; ++i) {
    const Event& c = round.events[i];
    // The action must come at least 250 ms after the opening: for a smoke at 30000, a plant at
    // 30250 counts and one at 30249 does not. The victim's position is set here, as the loop above
    // records a fight only when it has one.
    if (BombDone(c) && c.ms >= smoke.start + 250 && c.actor == fight->target && c.position &&
        Distance(*c.position, *victim) < 220) {
      done = &c;
      use.verdict = "positive";
      break;
    }
  }
  const bool positive = use.verdict == "positive";
  std::vector<AdvicePoint> points{EvidencePoint(th, std::string(kSmokeThrown)),
                                  OtherPlayerPoint(*fight, "烟雾生效前受到枪械伤害", fight->target),
                                  MomentPoint(smoke.start, std::string(kSmokeBloom), fight->target)};
  if (done != nullptr) points.push_back(OtherPlayerPoint(*done, "己方完成 C4 操作", done->actor));
  std::string evidence = "己方先受到对手枪械伤害，随后烟雾在两人于展开时的位置连线上生效。";
  if (positive) evidence += "这名己方选手在烟雾持续期间完成了附近的下包或拆包。";
  Advice a = ReviewFinding(
      round, th, th.actor, "decision_smoke",
      {.title = positive ? "放烟后完成包点操作" : "烟雾可能隔开了交火方向",
       .evidence = std::move(evidence),
       .confidence = kConfidenceMedium,
       .action = "切换到受保护选手的视角确认封烟位置，再观察烟边是否还漏枪线。",
       .note = "交火与 C4 操作来自事件。烟雾遮挡是用爆点、位置与高度估算的，烟雾形状和实际视野需通过回放确认。"},
      std::move(points));
  a.verdict = use.verdict;
  return a;
}

// Bomb action near the smoke: the throw's side planted or defused close to
// it while it stood.
std::optional<Advice> BombActionNearSmoke(UtilityUse& use, const UtilityEffect& smoke, std::size_t scan_from,
                                          std::int64_t cue_end, const RoundData& round) {
  // Needs no earlier fight, and any player of the thrower's side may act. That is weaker evidence
  // than a protected fight, so the verdict is never better than "review". It is written only when
  // a finding is returned, which leaves the use untouched for the next check.
  const Event& th = use.throw_event;
  for (std::size_t i = scan_from; i < round.events.size() && round.events[i].ms <= cue_end; ++i) {
    const Event& c = round.events[i];
    if (!BombDone(c) || c.ms < smoke.start + 250 || c.side != th.side || !c.position ||
        Distance(*c.position, smoke.position) > 310 || std::abs(c.position->z - smoke.position.z) > 115) {
      continue;
    }
    use.verdict = "review";
    return ReviewFinding(
        round, th, th.actor, "decision_smoke",
        {.title = "烟雾期间在落点附近操作 C4",
         .evidence = Format("这颗烟雾展开 %.1f 秒后，己方在烟雾附近完成了包点操作。", Seconds(c.ms - smoke.start)),
         .confidence = kConfidenceMedium,
         .action = "用操作 C4 选手的视角确认烟是否封住了相应方向。",
         .note = "时间和距离来自 Demo，具体有没有挡住对手的视线需要回看。"},
        {EvidencePoint(th, std::string(kSmokeThrown)), MomentPoint(smoke.start, std::string(kSmokeBloom), c.actor),
         OtherPlayerPoint(c, "己方完成 C4 操作", c.actor)});
  }
  return std::nullopt;
}

}  // namespace

std::vector<Advice> SmokeUse(UtilityUse& use, const Trail* trail, const RoundData& round, std::int64_t window_start,
                             std::int64_t window_end) {
  // The trail's last point is needed to find the smoke effect. Each early return here leaves the
  // verdict empty, meaning not judged.
  if (use.landing == 0 || trail == nullptr || trail->points.empty()) return {};
  const UtilityEffect* smoke = LandedSmoke(use, trail->points.back().position, round);
  if (smoke == nullptr) return {};
  // A smoke lasting from 40000 to 58000 in a window ending at 60000 is followed until 46500.
  // Events are scanned from 36400, to catch a fight that began before it opened.
  const std::int64_t cue_end = std::min({smoke->start + 6500, smoke->end, window_end});
  const std::size_t scan_from = FirstEventAtOrAfter(round.events, std::max(window_start, smoke->start - 3600));

  // The checks run from the strongest evidence to the weakest, and the first finding ends the
  // search, so a smoke gets at most one.
  std::optional<Advice> found = ProtectedFight(use, *smoke, scan_from, cue_end, round);
  if (!found) found = BombActionNearSmoke(use, *smoke, scan_from, cue_end, round);
  if (!found) return SmokeMovementCue(use, *smoke, cue_end, round);
  std::vector<Advice> out;
  out.push_back(std::move(*found));
  return out;
}

namespace {

Advice SmokeCueFinding(const UtilityUse& use, const UtilityEffect& smoke, const RoundData& round, std::string title,
                       std::string evidence, std::string action, std::string note, AdvicePoint last) {
  const Event& th = use.throw_event;
  return ReviewFinding(round, th, th.actor, "decision_smoke",
                       {.title = std::move(title),
                        .evidence = std::move(evidence),
                        .confidence = kConfidenceMedium,
                        .action = std::move(action),
                        .note = std::move(note)},
                       {EvidencePoint(th, std::string(kSmokeThrown)),
                        MomentPoint(smoke.start, std::string(kSmokeBloom)), std::move(last)});
}

}  // namespace

std::vector<Advice> SmokeMovementCue(UtilityUse& use, const UtilityEffect& smoke, std::int64_t cue_end,
                                     const RoundData& round) {
  const std::string& side = use.throw_event.side;
  const Frame* f0 = FrameBefore(round.frames, smoke.start, 150);
  // Without a frame for the opening there are no start positions, and the check for a line between
  // both sides is skipped as well.
  if (f0 == nullptr) return {};
  std::map<std::string, Point> at_start;
  for (const State& s : f0->players) {
    if (s.alive && s.side == side && s.position) at_start[s.id] = *s.position;
  }

  std::optional<AdvicePoint> line;
  // Samples the frames rather than reading each one: a smoke at 40000 followed until 46500 is
  // looked at from 40750 to 46250 in 12 steps.
  for (std::int64_t t = smoke.start + 750; t <= cue_end; t += 500) {
    const Frame* f = FrameBefore(round.frames, t, 160);
    if (f == nullptr) continue;
    for (const State& a : f->players) {
      if (!a.alive || a.side != side || !a.position || std::abs(a.position->z - smoke.position.z) > 85) continue;
      const double d = Distance(*a.position, smoke.position);
      auto start = at_start.find(a.id);
      // The gap between 95 and 180 keeps players who were already at the edge from counting as
      // entering. Moving from 240 to 60 away counts; moving from 150 to 60 does not.
      if (start != at_start.end() && d < 95 && Distance(start->second, smoke.position) > 180 &&
          std::abs(start->second.z - smoke.position.z) <= 105) {
        use.verdict = "review";
        return {SmokeCueFinding(use, smoke, round, "队友在烟雾期间进入落点区域",
                                Format("有一名己方选手从烟区外移动到距离爆点约 %.0f 单位的位置，烟雾当时仍在持续。", d),
                                "跟随这名选手检查穿烟或贴烟时机，以及队友能否及时跟上。",
                                "观察到队友利用附近空间。烟雾形状、实际视觉遮挡和走位目的可通过回放确认。",
                                MomentPoint(f->ms, "己方选手进入落点区域", a.id))};
      }
      // The first line found is only kept, not returned, because a teammate entering the area at a
      // later sample takes precedence. Once it is set, the loop looks for such an entry alone.
      if (line || d > 880) continue;
      for (const State& o : f->players) {
        // Both players must be within 880 of the smoke, so a line between distant players that
        // happens to cross it is not reported.
        if (o.alive && KnownSide(o.side) && o.side != a.side && o.position &&
            Distance(*o.position, smoke.position) <= 880 && CrossesSmoke(*o.position, *a.position, smoke.position)) {
          line = MomentPoint(f->ms, "两侧有存活选手", a.id);
          break;
        }
      }
    }
  }
  if (!line) return {};
  use.verdict = "review";
  return {SmokeCueFinding(use, smoke, round, "烟雾落在双方附近的连线上",
                          "烟雾持续期间，爆点附近的两名不同阵营的选手位于烟雾的两侧。",
                          "回到己方视角核对封烟是否挡住了实际会经过或架住的方向。",
                          "位置只用于提供候选枪线，掩体、朝向和双方视野需要看回放。", std::move(*line))};
}

}  // namespace korvane::replay
