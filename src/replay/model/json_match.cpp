// JSON of the match records: Player, Bounds, Match.
#include "replay/model/json.h"
#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {

using namespace json_write;
using json_read::ObjectReader;

void WriteJson(JsonWriter& w, const Player& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("name");
  w.String(v.name);
  w.Key("side");
  w.String(v.side);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Bounds& v) {
  w.BeginObject();
  w.Key("minX");
  w.Double(v.min_x);
  w.Key("maxX");
  w.Double(v.max_x);
  w.Key("minY");
  w.Double(v.min_y);
  w.Key("maxY");
  w.Double(v.max_y);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Match& v) {
  w.BeginObject();
  w.Key("schema");
  w.Int(v.schema);
  w.Key("rosterVersion");
  w.Int(v.roster_version);
  IntIfSet(w, "visualVersion", v.visual_version);
  w.Key("parser");
  w.String(v.parser);
  w.Key("map");
  w.String(v.map);
  TextIfSet(w, "gameVersion", v.game_version);
  TextIfSet(w, "source", v.source);
  w.Key("tickRate");
  w.Double(v.tick_rate);
  // A match in which nobody was seen has null players, not an empty list.
  w.Key("players");
  if (v.players.empty()) {
    w.Null();
  } else {
    List(w, v.players);
  }
  w.Key("rounds");
  List(w, v.rounds);
  w.Key("coverage");
  w.BeginObject();
  for (const auto& [name, observed] : v.coverage) {
    w.Key(name);
    w.String(observed);
  }
  w.EndObject();
  w.Key("warnings");
  Texts(w, v.warnings);
  w.Key("bounds");
  WriteJson(w, v.bounds);
  if (v.performance) {
    w.Key("performance");
    WriteJson(w, *v.performance);
  }
  w.EndObject();
}

Status ReadJson(const json_read::json& j, Player* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("name", &out->name)("side", &out->side).status();
}

Status ReadJson(const json_read::json& j, Bounds* out) {
  *out = {};
  return ObjectReader(j)("minX", &out->min_x)("maxX", &out->max_x)("minY", &out->min_y)(
             "maxY", &out->max_y)
      .status();
}

Status ReadJson(const json_read::json& j, Match* out) {
  *out = {};
  return ObjectReader(j)("schema", &out->schema)("rosterVersion", &out->roster_version)(
             "visualVersion", &out->visual_version)("parser", &out->parser)("map", &out->map)(
             "gameVersion", &out->game_version)("source", &out->source)("tickRate", &out->tick_rate)(
             "players", &out->players)("rounds", &out->rounds)("coverage", &out->coverage)(
             "warnings", &out->warnings)("bounds", &out->bounds)("performance", &out->performance)
      .status();
}

}  // namespace korvane::replay
