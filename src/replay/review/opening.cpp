// The opening-shot check of the round review: was the
// shooter steady at the first shot of an engagement, and had the shooter
// braked from a run?
#include <algorithm>
#include <cctype>
#include <cmath>

#include "replay/review/findings.h"
#include "replay/review/ops.h"
#include "replay/review/rules.h"

namespace korvane::replay {

namespace {

// Horizontal speeds in units per second. A shot at or below steady is steady, one at or above
// moving is moving, and the range between them is neither.
struct Thresholds {
  double moving = 0;
  double steady = 0;
};

// Names must match exactly in lower case. A weapon in neither list has no limits, and
// EvaluateOpening then gives an empty result.
std::optional<Thresholds> WeaponThresholds(std::string_view weapon) {
  static constexpr std::string_view kRifles[] = {"ak-47",    "m4a4", "m4a1",   "m4a1-s",      "famas",
                                                 "galil ar", "aug",  "sg 553", "desert eagle"};
  static constexpr std::string_view kSnipers[] = {"awp", "ssg 08", "scar-20", "g3sg1"};
  if (std::find(std::begin(kRifles), std::end(kRifles), weapon) != std::end(kRifles)) return Thresholds{125, 65};
  if (std::find(std::begin(kSnipers), std::end(kSnipers), weapon) != std::end(kSnipers)) return Thresholds{100, 50};
  return std::nullopt;
}

std::string UpperCase(std::string text) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first opposing firearm "damage" with the shooter on either end, from
// 500 ms before the shot to 850 ms after it (within the review window).
const Event* Engagement(const RoundData& round, const Event& shot, std::int64_t window_start) {
  const std::int64_t last = std::min(shot.ms + 850, ReviewEnd(round));
  for (std::size_t i = FirstEventAtOrAfter(round.events, std::max(window_start, shot.ms - 500));
       i < round.events.size() && round.events[i].ms <= last; ++i) {
    // Events are in time order, so the earliest match wins, even when it comes before the shot and
    // a later one lies closer to it.
    const Event& e = round.events[i];
    if (e.kind == "damage" && e.damage > 0 && OpposingPlayers(e) && IsFirearm(e.weapon) &&
        (e.actor == shot.actor || e.target == shot.actor)) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

// Compares the speed recorded at the shot with a speed estimated from the two frames before it.
// Failed preconditions give an empty result. Otherwise a sample is set, with a finding only if the
// shooter had been running. For "ak-47" the run limit is 0.7 * 125 = 87.5: with an estimate of
// 200, a shot speed of 40 gives "stop_ready", 130 gives "moving", and 100 gives the sample alone.
OpeningCheck EvaluateOpening(std::size_t index, std::int64_t window_start, const RoundData& round) {
  const Event& s = round.events[index];
  const std::optional<Thresholds> limits = WeaponThresholds(s.weapon);
  if (!limits) return {};
  // NaN would slip through both range comparisons, so the Finite test is needed as well.
  if (!s.speed || !Finite(*s.speed) || *s.speed < 0 || *s.speed > 310) return {};
  const double speed = *s.speed;

  const std::size_t k = FirstFrameAtOrAfter(round.frames, s.ms);
  // Frames k - 2 and k - 1 both lie strictly before the shot. With fewer than two such frames the
  // subtraction would wrap around.
  if (k < 2) return {};
  const Frame& a = round.frames[k - 2];
  const Frame& b = round.frames[k - 1];
  // Both frames must lie in the review window, the later one at most 150 ms before the shot. The
  // minimum spacing of 1 ms also protects the division below from zero.
  if (a.ms < window_start || s.ms - b.ms > 150 || b.ms - a.ms < 1 || b.ms - a.ms > 180) return {};

  const std::optional<Point> pa = PlayerPosition(a, s.actor);
  const std::optional<Point> pb = PlayerPosition(b, s.actor);
  // A height change above 16 units rules the pair out, since the estimate below sees horizontal
  // movement alone.
  if (!pa || !pb || std::abs(pa->z - pb->z) > 16) return {};
  // Moving 20 units in 100 ms gives 1000 * 20 / 100 = 200 units per second.
  const double estimated = 1000.0 * Distance(*pa, *pb) / static_cast<double>(b.ms - a.ms);
  if (estimated > 310) return {};

  const Event* engagement = Engagement(round, s, window_start);
  if (engagement == nullptr) return {};

  OpeningCheck check;
  check.sample =
      OpeningSample{.player = s.actor, .steady = speed <= limits->steady, .brake = estimated >= 0.7 * limits->moving};
  // The points are built once and moved into whichever finding is made, which is sound because the
  // two branches exclude each other.
  std::vector<AdvicePoint> points{EvidencePoint(s, "交火起手"), EvidencePoint(*engagement, "交火伤害")};
  const std::string_view note = "速度来自位置变化。Demo 的采样间隔影响估算，无法还原按键。";
  if (check.sample->steady && check.sample->brake) {
    check.finding = ReviewFinding(round, s, s.actor, "stop_ready",
                                  {.title = "开枪前已明显减速",
                                   .evidence = Format("用 %s 起手前，估算横向速度由约 %.0f 降到 %.0f 单位/秒。",
                                                      UpperCase(s.weapon).c_str(), estimated, speed),
                                   .confidence = kConfidenceMedium,
                                   .action = "回看移动、制动和首发之间的间隔，可用这段练习同样的起手节奏。",
                                   .note = std::string(note)},
                                  std::move(points));
  } else if (speed >= limits->moving && check.sample->brake) {
    check.finding =
        ReviewFinding(round, s, s.actor, "moving",
                      {.title = "首发急停复看",
                       .evidence = Format("用 %s 开枪时估算仍在以 %.0f 单位/秒横向移动，附近时间有枪械伤害。",
                                          UpperCase(s.weapon).c_str(), speed),
                       .confidence = kConfidenceMedium,
                       .action = "对照你的起手和准星，检查能否先稳住移动再打首发。",
                       .note = std::string(note)},
                      std::move(points));
  }
  return check;
}

}  // namespace korvane::replay
