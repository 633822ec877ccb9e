// JSON of the performance records.
#include "replay/performance/model_json.h"

#include <algorithm>
#include <vector>

#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {
namespace {

using namespace json_write;
using json_read::Expected;
using json_read::Nest;
using json_read::ObjectReader;

// A score is always written: its value, or null when there is none.
void ScoreValue(JsonWriter& w, const OptionalScore& score) {
  if (score) {
    w.Int(*score);
  } else {
    w.Null();
  }
}

void ScoreKey(JsonWriter& w, std::string_view key, const OptionalScore& score) {
  w.Key(key);
  ScoreValue(w, score);
}

void CountKey(JsonWriter& w, std::string_view key, std::int64_t count) {
  w.Key(key);
  w.Int(count);
}

void UtilityMap(JsonWriter& w, const std::map<std::string, UtilityPerformance>& utility) {
  if (utility.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [kind, use] : utility) {
    w.Key(kind);
    WriteJson(w, use);
  }
  w.EndObject();
}

Status ReadAxes(const json_read::json& j, std::array<OptionalScore, kAxisCount>* out) {
  if (!j.is_array() || j.size() != kAxisCount) return Expected("array of 9 scores");
  for (std::size_t i = 0; i < kAxisCount; ++i) {
    Status s = json_read::Read(j[i], &(*out)[i]);
    if (!s.ok()) return Nest("[" + std::to_string(i) + "]", s);
  }
  return Status::OK();
}

}  // namespace

void WriteJson(JsonWriter& w, const SkillScores& v) {
  w.BeginObject();
  ScoreKey(w, "understanding", v.understanding);
  ScoreKey(w, "aim", v.aim);
  ScoreKey(w, "utility", v.utility);
  ScoreKey(w, "movement", v.movement);
  ScoreKey(w, "fundamentals", v.fundamentals);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Mechanics& v) {
  w.BeginObject();
  CountKey(w, "shots", v.shots);
  CountKey(w, "hitShots", v.hit_shots);
  CountKey(w, "headHitShots", v.head_hit_shots);
  CountKey(w, "openings", v.openings);
  CountKey(w, "steady", v.steady);
  CountKey(w, "brakeChances", v.brake_chances);
  CountKey(w, "braked", v.braked);
  CountKey(w, "sprayReviews", v.spray_reviews);
  CountKey(w, "repositions", v.repositions);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DecisionCounts& v) {
  w.BeginObject();
  CountKey(w, "positive", v.positive);
  CountKey(w, "negative", v.negative);
  CountKey(w, "review", v.review);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UtilityPerformance& v) {
  w.BeginObject();
  CountKey(w, "throws", v.throws);
  CountKey(w, "effective", v.effective);
  CountKey(w, "harmful", v.harmful);
  CountKey(w, "review", v.review);
  CountKey(w, "unknown", v.unknown);
  CountKey(w, "enemyDamage", v.enemy_damage);
  CountKey(w, "teamDamage", v.team_damage);
  CountKey(w, "enemyFlashes", v.enemy_flashes);
  CountKey(w, "teamFlashes", v.team_flashes);
  CountKey(w, "followUps", v.follow_ups);
  CountKey(w, "landings", v.landings);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PlayerPerformance& v) {
  w.BeginObject();
  w.Key("player");
  w.String(v.player);
  CountKey(w, "rounds", v.rounds);
  CountKey(w, "kills", v.kills);
  CountKey(w, "deaths", v.deaths);
  CountKey(w, "damage", v.damage);
  CountKey(w, "survived", v.survived);
  CountKey(w, "tradeKills", v.trade_kills);
  CountKey(w, "damageSupport", v.damage_support);
  CountKey(w, "utilityDamage", v.utility_damage);
  CountKey(w, "enemyFlashes", v.enemy_flashes);
  CountKey(w, "friendlyFlashes", v.friendly_flashes);
  CountKey(w, "objectives", v.objectives);
  CountKey(w, "clutches", v.clutches);
  w.Key("axes");
  w.BeginArray();
  for (const OptionalScore& axis : v.axes) ScoreValue(w, axis);
  w.EndArray();
  ScoreKey(w, "score", v.score);
  w.Key("skills");
  WriteJson(w, v.skills);
  w.Key("mechanics");
  WriteJson(w, v.mechanics);
  w.Key("decisions");
  WriteJson(w, v.decisions);
  w.Key("utility");
  UtilityMap(w, v.utility);
  if (v.scoreboard) {
    w.Key("scoreboard");
    WriteJson(w, *v.scoreboard);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Scoreboard& v) {
  w.BeginObject();
  CountKey(w, "assists", v.assists);
  CountKey(w, "headshotKills", v.headshot_kills);
  CountKey(w, "kastRounds", v.kast_rounds);
  CountKey(w, "tradedDeaths", v.traded_deaths);
  CountKey(w, "openingKills", v.opening_kills);
  CountKey(w, "openingDeaths", v.opening_deaths);
  w.Key("multiKills");
  w.BeginArray();
  for (int n : v.multi_kills) w.Int(n);
  w.EndArray();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MatchPerformance& v) {
  w.BeginObject();
  CountKey(w, "rounds", v.rounds);
  CountKey(w, "ctWins", v.ct_wins);
  CountKey(w, "tWins", v.t_wins);
  w.Key("players");
  List(w, v.players);
  w.EndObject();
}

Status ReadJson(const json_read::json& j, SkillScores* out) {
  *out = {};
  return ObjectReader(j)("understanding", &out->understanding)("aim", &out->aim)(
             "utility", &out->utility)("movement", &out->movement)("fundamentals", &out->fundamentals)
      .status();
}

Status ReadJson(const json_read::json& j, Mechanics* out) {
  *out = {};
  return ObjectReader(j)("shots", &out->shots)("hitShots", &out->hit_shots)(
             "headHitShots", &out->head_hit_shots)("openings", &out->openings)("steady", &out->steady)(
             "brakeChances", &out->brake_chances)("braked", &out->braked)(
             "sprayReviews", &out->spray_reviews)("repositions", &out->repositions)
      .status();
}

Status ReadJson(const json_read::json& j, DecisionCounts* out) {
  *out = {};
  return ObjectReader(j)("positive", &out->positive)("negative", &out->negative)("review", &out->review)
      .status();
}

Status ReadJson(const json_read::json& j, UtilityPerformance* out) {
  *out = {};
  return ObjectReader(j)("throws", &out->throws)("effective", &out->effective)(
             "harmful", &out->harmful)("review", &out->review)("unknown", &out->unknown)(
             "enemyDamage", &out->enemy_damage)("teamDamage", &out->team_damage)(
             "enemyFlashes", &out->enemy_flashes)("teamFlashes", &out->team_flashes)(
             "followUps", &out->follow_ups)("landings", &out->landings)
      .status();
}

Status ReadJson(const json_read::json& j, PlayerPerformance* out) {
  *out = {};
  ObjectReader r(j);
  r("player", &out->player)("rounds", &out->rounds)("kills", &out->kills)("deaths", &out->deaths)(
      "damage", &out->damage)("survived", &out->survived)("tradeKills", &out->trade_kills)(
      "damageSupport", &out->damage_support)("utilityDamage", &out->utility_damage)(
      "enemyFlashes", &out->enemy_flashes)("friendlyFlashes", &out->friendly_flashes)(
      "objectives", &out->objectives)("clutches", &out->clutches)("score", &out->score)(
      "skills", &out->skills)("mechanics", &out->mechanics)("decisions", &out->decisions)(
      "utility", &out->utility)("scoreboard", &out->scoreboard);
  if (!r.status().ok()) return r.status();
  auto axes = j.find("axes");
  if (axes == j.end() || axes->is_null()) return Status::OK();
  Status s = ReadAxes(*axes, &out->axes);
  return s.ok() ? s : Nest("axes", s);
}

Status ReadJson(const json_read::json& j, Scoreboard* out) {
  *out = {};
  ObjectReader r(j);
  r("assists", &out->assists)("headshotKills", &out->headshot_kills)("kastRounds", &out->kast_rounds)(
      "tradedDeaths", &out->traded_deaths)("openingKills", &out->opening_kills)(
      "openingDeaths", &out->opening_deaths);
  if (!r.status().ok()) return r.status();
  auto multi = j.find("multiKills");
  if (multi == j.end() || multi->is_null()) return Status::OK();
  std::vector<int> counts;
  Status s = json_read::Read(*multi, &counts);
  if (s.ok() && counts.size() != out->multi_kills.size()) s = json_read::Expected("array of 4");
  if (!s.ok()) return Nest("multiKills", s);
  std::copy(counts.begin(), counts.end(), out->multi_kills.begin());
  return Status::OK();
}

Status ReadJson(const json_read::json& j, MatchPerformance* out) {
  *out = {};
  return ObjectReader(j)("rounds", &out->rounds)("ctWins", &out->ct_wins)("tWins", &out->t_wins)(
             "players", &out->players)
      .status();
}

}  // namespace korvane::replay
