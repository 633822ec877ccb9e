// JSON of the event records: DefuseTiming, Event, TrailPoint, Trail,
// UtilityEffect.
#include "replay/model/json.h"
#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {

using namespace json_write;
using json_read::ObjectReader;

void WriteJson(JsonWriter& w, const DefuseTiming& v) {
  w.BeginObject();
  w.Key("remainingMs");
  w.Int(v.remaining_ms);
  w.Key("requiredMs");
  w.Int(v.required_ms);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Event& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("kind");
  w.String(v.kind);
  w.Key("round");
  w.Int(v.round);
  w.Key("ms");
  w.Int(v.ms);
  w.Key("tick");
  w.Int(v.tick);
  TextIfSet(w, "actor", v.actor);
  TextIfSet(w, "target", v.target);
  TextIfSet(w, "side", v.side);
  TextIfSet(w, "targetSide", v.target_side);
  TextIfSet(w, "weapon", v.weapon);
  TrueIfSet(w, "headshot", v.headshot);
  IntIfSet(w, "damage", v.damage);
  OptionalDouble(w, "speed", v.speed);
  IntIfSet(w, "flashMs", v.flash_ms);
  TextsIfSet(w, "utility", v.utility);
  PointIfSet(w, "position", v.position);
  TextsIfSet(w, "witnesses", v.witnesses);
  if (v.defuse_timing) {
    w.Key("defuseTiming");
    WriteJson(w, *v.defuse_timing);
  }
  TextIfSet(w, "assister", v.assister);
  w.EndObject();
}

// Flat: the point's coordinates sit beside `ms`.
void WriteJson(JsonWriter& w, const TrailPoint& v) {
  w.BeginObject();
  w.Key("ms");
  w.Int(v.ms);
  w.Key("x");
  w.Double(v.position.x);
  w.Key("y");
  w.Double(v.position.y);
  w.Key("z");
  w.Double(v.position.z);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Trail& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("weapon");
  w.String(v.weapon);
  w.Key("points");
  List(w, v.points);
  IntIfSet(w, "flightEnd", v.flight_end);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UtilityEffect& v) {
  w.BeginObject();
  w.Key("kind");
  w.String(v.kind);
  w.Key("start");
  w.Int(v.start);
  w.Key("end");
  w.Int(v.end);
  w.Key("position");
  WriteJson(w, v.position);
  TextIfSet(w, "side", v.side);
  TrueIfSet(w, "estimatedEnd", v.estimated_end);
  w.EndObject();
}

Status ReadJson(const json_read::json& j, DefuseTiming* out) {
  *out = {};
  return ObjectReader(j)("remainingMs", &out->remaining_ms)("requiredMs", &out->required_ms).status();
}

Status ReadJson(const json_read::json& j, Event* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("kind", &out->kind)("round", &out->round)("ms", &out->ms)(
             "tick", &out->tick)("actor", &out->actor)("target", &out->target)("side", &out->side)(
             "targetSide", &out->target_side)("weapon", &out->weapon)("headshot", &out->headshot)(
             "damage", &out->damage)("speed", &out->speed)("flashMs", &out->flash_ms)(
             "utility", &out->utility)("position", &out->position)("witnesses", &out->witnesses)(
             "defuseTiming", &out->defuse_timing)("assister", &out->assister)
      .status();
}

Status ReadJson(const json_read::json& j, TrailPoint* out) {
  *out = {};
  return ObjectReader(j)("ms", &out->ms)("x", &out->position.x)("y", &out->position.y)(
             "z", &out->position.z)
      .status();
}

Status ReadJson(const json_read::json& j, Trail* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("weapon", &out->weapon)("points", &out->points)(
             "flightEnd", &out->flight_end)
      .status();
}

Status ReadJson(const json_read::json& j, UtilityEffect* out) {
  *out = {};
  return ObjectReader(j)("kind", &out->kind)("start", &out->start)("end", &out->end)(
             "position", &out->position)("side", &out->side)("estimatedEnd", &out->estimated_end)
      .status();
}

}  // namespace korvane::replay
