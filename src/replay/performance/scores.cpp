#include "replay/performance/scores.h"

#include <algorithm>
#include <cmath>

namespace korvane::replay {
namespace {

OptionalScore Understanding(const DecisionCounts& d) {
  // "review" decisions judge nothing, so they do not count.
  if (d.positive + d.negative < 2) return std::nullopt;
  return ClampScore((2.0 + d.positive) * 100 / (4.0 + d.positive + d.negative));
}

OptionalScore Aim(bool damage_seen, const Mechanics& m) {
  if (!damage_seen || m.shots < 20) return std::nullopt;
  // A third of the shots hitting is full marks: sprays miss by design.
  const double accuracy = std::min(100.0 * m.hit_shots / (0.3 * m.shots), 100.0);
  if (m.hit_shots < 5) return ClampScore(accuracy);
  const double head = std::min(100.0 * m.head_hit_shots / (0.35 * m.hit_shots), 100.0);
  return ClampScore(0.85 * accuracy + 0.15 * head);
}

struct Movement {
  OptionalScore score;
  int steady = 0;  // share of steady opening shots, reused by fundamentals
};

Movement MovementOf(const Mechanics& m) {
  if (m.openings < 5) return {};
  const int steady = ClampScore(m.steady * 100.0 / m.openings);
  int base = steady;
  if (m.brake_chances >= 3) {
    base = ClampScore(0.65 * steady + 0.35 * ClampScore(m.braked * 100.0 / m.brake_chances));
  }
  return {ClampScore(base + std::min(2.0 * m.repositions, 8.0)), steady};
}

OptionalScore UtilityScore(const std::map<std::string, UtilityPerformance>& utility) {
  // Counts summed in floating point: a crafted recording may claim any number.
  double effective = 0, harmful = 0, review = 0;
  for (const auto& [kind, u] : utility) {
    effective += u.effective;
    harmful += u.harmful;
    review += u.review;
  }
  const double judged = effective + harmful + review;
  if (judged < 3 || effective + harmful == 0) return std::nullopt;
  // Smoothed towards the middle so that a few throws cannot give 0 or 100.
  return ClampScore((0.5 * review + effective + 1) * 100 / (judged + 2));
}

}  // namespace

int ClampScore(double x) {
  if (std::isnan(x)) return 0;
  return static_cast<int>(std::round(std::clamp(x, 0.0, 100.0)));
}

OptionalScore AverageScores(std::span<const OptionalScore> scores) {
  double sum = 0;
  int count = 0;
  for (const OptionalScore& s : scores) {
    if (!s) continue;
    sum += *s;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return ClampScore(sum / count);
}

SkillScores ScoreSkills(bool damage_seen, const PlayerPerformance& p) {
  SkillScores s;
  s.understanding = Understanding(p.decisions);
  s.aim = Aim(damage_seen, p.mechanics);
  const Movement movement = MovementOf(p.mechanics);
  s.movement = movement.score;
  if (movement.score && s.aim) {
    s.fundamentals = ClampScore(0.45 * *s.aim + 0.35 * movement.steady + 0.2 * *movement.score);
  }
  s.utility = UtilityScore(p.utility);
  return s;
}

void ScorePlayer(bool kills_seen, bool damage_seen, PlayerPerformance& p) {
  p.axes = {};
  p.skills = {};
  p.score.reset();
  if (p.rounds <= 0) return;
  const double n = p.rounds;
  if (kills_seen) p.axes[0] = ClampScore(100.0 * p.kills / n);
  // 110 damage a round is full marks.
  if (damage_seen) p.axes[1] = ClampScore(100.0 * static_cast<double>(p.damage) / (110 * n));
  // Surviving 70 % of the rounds in which survival could be observed is full marks.
  if (p.survival_observed > 0) p.axes[2] = ClampScore(100.0 * p.survived / (0.7 * p.survival_observed));
  if (kills_seen && damage_seen) p.axes[3] = ClampScore(100.0 * (static_cast<double>(p.trade_kills) + p.damage_support) / (0.5 * n));
  p.skills = ScoreSkills(damage_seen, p);
  p.axes[4] = p.skills.utility;
  p.axes[5] = p.skills.understanding;
  p.axes[6] = p.skills.aim;
  p.axes[7] = p.skills.movement;
  p.axes[8] = p.skills.fundamentals;
  p.score = AverageScores(std::span<const OptionalScore>(p.axes.data(), 8));
}

}  // namespace korvane::replay
