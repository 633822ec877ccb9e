// Scores of player performance: the 0..100 rounding every score goes
// through, the mean of several scores, and the five skill scores of one
// player's counts.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <span>

#include "replay/performance/model.h"

namespace korvane::replay {

// `x` clamped to [0, 100] and rounded to the nearest integer, halves away
// from zero.
int ClampScore(double x);

// The mean of the present scores, through ClampScore; absent when none is.
OptionalScore AverageScores(std::span<const OptionalScore> scores);

// The five skill scores of `p` from its decision counts, mechanics and
// utility. `damage_seen` says whether any counted round had a damage event;
// without one no aim score is given. Each score is absent while its sample is
// too small (two judged decisions, 20 shots, five opening samples, three
// judged throws).
SkillScores ScoreSkills(bool damage_seen, const PlayerPerformance& p);

// Fills the nine `axes`, `skills` and the overall `score` of `p` from its
// counts: kills, damage, survival, trades and support, then utility,
// understanding, aim, movement and fundamentals. The overall score is the
// average of the first eight axes (fundamentals already blends aim and
// movement). A player with no counted round keeps nine absent axes, no skills
// and no score; `kills_seen` and `damage_seen` say whether the match had any
// kill or damage event, without which the axes built on them are absent.
void ScorePlayer(bool kills_seen, bool damage_seen, PlayerPerformance& p);

}  // namespace korvane::replay
