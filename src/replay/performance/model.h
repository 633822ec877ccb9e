// Player performance records: MatchPerformance with one PlayerPerformance per
// match player, their SkillScores, Mechanics, DecisionCounts and the
// UtilityPerformance per utility kind.
//
// Plain values; the builder that fills them is elsewhere, their JSON is in
// model_json.h. Field names are the JSON keys in snake_case. A
// score is an integer 0..100; std::nullopt is a score that could not be given
// (JSON null). Safe to share between threads when not mutated.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::replay {

using OptionalScore = std::optional<int>;

struct SkillScores {
  OptionalScore understanding{};
  OptionalScore aim{};
  OptionalScore utility{};
  OptionalScore movement{};
  OptionalScore fundamentals{};

  bool operator==(const SkillScores&) const = default;
};

struct Mechanics {
  int shots = 0;           // gun shots
  int hit_shots = 0;       // shots followed by damage
  int head_hit_shots = 0;  // shots followed by head damage
  int openings = 0;        // opening samples ...
  int steady = 0;
  int brake_chances = 0;
  int braked = 0;
  int spray_reviews = 0;  // spray findings
  int repositions = 0;    // reposition findings

  bool operator==(const Mechanics&) const = default;
};

// Decision findings by verdict.
struct DecisionCounts {
  int positive = 0;
  int negative = 0;
  int review = 0;

  bool operator==(const DecisionCounts&) const = default;
};

// Throws of one utility kind: counts by verdict, sums over the throws, and the
// throws with a known landing.
struct UtilityPerformance {
  int throws = 0;
  int effective = 0;
  int harmful = 0;
  int review = 0;
  int unknown = 0;
  std::int64_t enemy_damage = 0;  // sums of hits: 64 bits, whatever a recording claims
  std::int64_t team_damage = 0;
  int enemy_flashes = 0;
  int team_flashes = 0;
  int follow_ups = 0;
  int landings = 0;

  bool operator==(const UtilityPerformance&) const = default;
};

inline constexpr std::size_t kAxisCount = 9;

// What a scoreboard shows beside kills and deaths, over the same counted
// rounds.
struct Scoreboard {
  int assists = 0;          // kills of an enemy the game credited to the player as assist
  int headshot_kills = 0;   // kills of an enemy by headshot
  int kast_rounds = 0;      // rounds with a kill, an assist, survival or a traded death
  int traded_deaths = 0;    // deaths avenged by a teammate's trade kill
  int opening_kills = 0;    // the round's first kill of an enemy was the player's
  int opening_deaths = 0;   // the player was the victim of it
  std::array<int, 4> multi_kills{};  // rounds with 2, 3, 4 and 5 or more kills of enemies

  bool operator==(const Scoreboard&) const = default;
};

struct PlayerPerformance {
  std::string player{};  // player id
  int rounds = 0;      // counted rounds in which the player was present
  int kills = 0;
  int deaths = 0;
  std::int64_t damage = 0;  // sum of hits: 64 bits, whatever a recording claims
  int survived = 0;
  int trade_kills = 0;
  int damage_support = 0;
  std::int64_t utility_damage = 0;
  int enemy_flashes = 0;
  int friendly_flashes = 0;
  int objectives = 0;
  int clutches = 0;
  std::array<OptionalScore, kAxisCount> axes{};
  OptionalScore score{};
  SkillScores skills{};
  Mechanics mechanics{};
  DecisionCounts decisions{};
  std::map<std::string, UtilityPerformance> utility{};  // by utility kind; JSON null when empty
  // Absent in records stored before it was counted.
  std::optional<Scoreboard> scoreboard{};
  // Rounds in which the player's survival was observed. Kept for scoring;
  // never written to JSON, so it reads back as 0.
  int survival_observed = 0;

  bool operator==(const PlayerPerformance&) const = default;
};

struct MatchPerformance {
  int rounds = 0;  // counted rounds (winner "CT" or "T")
  int ct_wins = 0;
  int t_wins = 0;
  std::vector<PlayerPerformance> players{};  // best score first

  bool operator==(const MatchPerformance&) const = default;
};

}  // namespace korvane::replay
