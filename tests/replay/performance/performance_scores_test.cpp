// Performance scores: rounding, averages, the five skills at their sample
// limits, and the nine axes of one player.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "replay/performance/scores.h"

namespace korvane::replay {
namespace {

TEST(PerformanceScoresTest, ClampAndAverage) {
  EXPECT_EQ(ClampScore(-5), 0);
  EXPECT_EQ(ClampScore(120), 100);
  EXPECT_EQ(ClampScore(66.5), 67);
  EXPECT_EQ(ClampScore(66.49), 66);
  const std::vector<OptionalScore> none = {std::nullopt, std::nullopt};
  EXPECT_EQ(AverageScores(none), std::nullopt);
  EXPECT_EQ(AverageScores({}), std::nullopt);
  const std::vector<OptionalScore> some = {50, std::nullopt, 61};
  EXPECT_EQ(AverageScores(some), 56);  // 55.5 rounds up
}

PlayerPerformance WithMechanics(Mechanics m) {
  PlayerPerformance p;
  p.mechanics = m;
  return p;
}

TEST(PerformanceScoresTest, Aim) {
  struct Case {
    const char* name;
    bool damage_seen;
    int shots, hits, heads;
    OptionalScore want;
  };
  const Case cases[] = {
      {"19 shots", true, 19, 19, 19, std::nullopt},
      {"20 shots, 4 hits: no head blend", true, 20, 4, 4, 67},
      {"no damage seen", false, 20, 4, 4, std::nullopt},
      {"5 hits blend the head rate", true, 40, 6, 1, 50},  // 0.85 × 50 + 0.15 × 47.6
      {"accuracy is capped", true, 20, 20, 0, 85},
  };
  for (const Case& c : cases) {
    Mechanics m;
    m.shots = c.shots;
    m.hit_shots = c.hits;
    m.head_hit_shots = c.heads;
    EXPECT_EQ(ScoreSkills(c.damage_seen, WithMechanics(m)).aim, c.want) << c.name;
  }
}

TEST(PerformanceScoresTest, MovementAndFundamentals) {
  Mechanics m;
  m.openings = 4;
  m.steady = 4;
  EXPECT_EQ(ScoreSkills(true, WithMechanics(m)).movement, std::nullopt);
  m.openings = 5;
  m.repositions = 5;  // bonus capped at 8
  EXPECT_EQ(ScoreSkills(true, WithMechanics(m)).movement, 88);
  m.brake_chances = 3;
  m.braked = 2;
  m.repositions = 1;
  SkillScores s = ScoreSkills(true, WithMechanics(m));
  EXPECT_EQ(s.movement, 77);  // R(0.65 × 80 + 0.35 × 67) + 2
  EXPECT_EQ(s.fundamentals, std::nullopt);  // no aim
  m.shots = 20;
  m.hit_shots = 4;
  s = ScoreSkills(true, WithMechanics(m));
  EXPECT_EQ(s.fundamentals, 74);  // R(0.45 × 67 + 0.35 × 80 + 0.2 × 77)
}

TEST(PerformanceScoresTest, UnderstandingAndUtility) {
  struct Case {
    DecisionCounts d;
    OptionalScore want;
  };
  for (const Case& c : {Case{{1, 0, 9}, std::nullopt}, Case{{1, 1, 0}, 50}, Case{{3, 1, 5}, 63}}) {
    PlayerPerformance p;
    p.decisions = c.d;
    EXPECT_EQ(ScoreSkills(true, p).understanding, c.want) << c.d.positive << "/" << c.d.negative;
  }
  struct UtilityCase {
    int effective, harmful, review, unknown;
    OptionalScore want;
  };
  for (const UtilityCase& c : {UtilityCase{1, 1, 0, 9, std::nullopt}, UtilityCase{0, 0, 3, 0, std::nullopt},
                               UtilityCase{2, 1, 1, 0, 58}}) {
    PlayerPerformance p;
    // Split over two kinds: the sums count.
    p.utility["flash"].effective = c.effective;
    p.utility["fire"].harmful = c.harmful;
    p.utility["smoke"].review = c.review;
    p.utility["smoke"].unknown = c.unknown;
    EXPECT_EQ(ScoreSkills(true, p).utility, c.want) << c.effective << c.harmful << c.review;
  }
}

TEST(PerformanceScoresTest, Axes) {
  PlayerPerformance p;
  p.rounds = 10;
  p.kills = 8;
  p.damage = 880;
  p.survived = 3;
  p.survival_observed = 10;
  p.trade_kills = 1;
  p.damage_support = 1;
  p.decisions = {1, 1, 0};
  ScorePlayer(true, true, p);
  EXPECT_EQ(p.axes, (std::array<OptionalScore, 9>{80, 80, 43, 40, std::nullopt, 50, std::nullopt, std::nullopt,
                                                   std::nullopt}));
  EXPECT_EQ(p.score, 59);  // (80 + 80 + 43 + 40 + 50) / 5 = 58.6

  ScorePlayer(false, false, p);
  EXPECT_EQ(p.axes, (std::array<OptionalScore, 9>{std::nullopt, std::nullopt, 43, std::nullopt, std::nullopt, 50,
                                                   std::nullopt, std::nullopt, std::nullopt}));

  p.rounds = 0;
  ScorePlayer(true, true, p);
  EXPECT_EQ(p.axes, (std::array<OptionalScore, 9>{}));
  EXPECT_EQ(p.score, std::nullopt);
  EXPECT_EQ(p.skills, SkillScores{});
}

// Fundamentals is the ninth axis but not part of the overall score.
TEST(PerformanceScoresTest, FundamentalsStaysOutOfTheScore) {
  PlayerPerformance p;
  p.rounds = 1;
  p.mechanics = Mechanics{20, 4, 0, 5, 0, 0, 0, 0, 0};
  ScorePlayer(false, true, p);
  EXPECT_EQ(p.axes[6], 67);
  EXPECT_EQ(p.axes[7], 0);
  EXPECT_EQ(p.axes[8], 30);  // R(0.45 × 67)
  EXPECT_EQ(p.score, 22);    // axes 1 (0), 6 (67) and 7 (0); with fundamentals it would be 24
}

}  // namespace
}  // namespace korvane::replay
