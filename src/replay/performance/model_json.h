// JSON form of the performance records; the same rules as replay/model/json.h. Scores
// that are absent are written as JSON null (never left out), and so is the
// utility map of a player who threw no utility. `axes` is always an array of
// nine entries; a reader refuses any other length, and so for the four
// entries of a scoreboard's `multiKills`. A player's `scoreboard` is left out
// when absent (records stored before it was counted). `survival_observed` has no
// JSON form and reads as 0.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/status.h"
#include "replay/model/json_writer.h"
#include "replay/performance/model.h"

namespace korvane::replay {

void WriteJson(JsonWriter& w, const SkillScores& v);
void WriteJson(JsonWriter& w, const Mechanics& v);
void WriteJson(JsonWriter& w, const DecisionCounts& v);
void WriteJson(JsonWriter& w, const UtilityPerformance& v);
void WriteJson(JsonWriter& w, const Scoreboard& v);
void WriteJson(JsonWriter& w, const PlayerPerformance& v);
void WriteJson(JsonWriter& w, const MatchPerformance& v);

Status ReadJson(const nlohmann::json& j, SkillScores* out);
Status ReadJson(const nlohmann::json& j, Mechanics* out);
Status ReadJson(const nlohmann::json& j, DecisionCounts* out);
Status ReadJson(const nlohmann::json& j, UtilityPerformance* out);
Status ReadJson(const nlohmann::json& j, Scoreboard* out);
Status ReadJson(const nlohmann::json& j, PlayerPerformance* out);
Status ReadJson(const nlohmann::json& j, MatchPerformance* out);

}  // namespace korvane::replay
