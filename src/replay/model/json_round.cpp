// JSON of the round records: Round, Segment and the flat RoundData.
#include "replay/model/json.h"
#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {
namespace {

using namespace json_write;
using json_read::ObjectReader;

// The keys of a Round, shared by Round and RoundData.
void RoundKeys(JsonWriter& w, const Round& v) {
  w.Key("number");
  w.Int(v.number);
  w.Key("start");
  w.Int(v.start);
  w.Key("live");
  w.Int(v.live);
  w.Key("end");
  w.Int(v.end);
  w.Key("ct");
  w.Int(v.ct);
  w.Key("t");
  w.Int(v.t);
  TextIfSet(w, "winner", v.winner);
  IntIfSet(w, "resolvedAt", v.resolved_at);
  if (v.economy) {
    w.Key("economy");
    WriteJson(w, *v.economy);
  }
}

// The keys of a Segment, shared by Segment, SegmentView and RoundData.
void SegmentKeys(JsonWriter& w, const SegmentView& v) {
  w.Key("frames");
  List(w, v.frames);
  w.Key("trails");
  List(w, v.trails);
  if (!v.effects.empty()) {
    w.Key("effects");
    List(w, v.effects);
  }
}

SegmentView ViewOf(const Segment& v) { return {v.frames, v.trails, v.effects}; }

ObjectReader& RoundFields(ObjectReader& r, Round* out) {
  return r("number", &out->number)("start", &out->start)("live", &out->live)("end", &out->end)(
      "ct", &out->ct)("t", &out->t)("winner", &out->winner)("resolvedAt", &out->resolved_at)(
      "economy", &out->economy);
}

ObjectReader& SegmentFields(ObjectReader& r, Segment* out) {
  return r("frames", &out->frames)("trails", &out->trails)("effects", &out->effects);
}

}  // namespace

void WriteJson(JsonWriter& w, const TeamEconomy& v) {
  w.BeginObject();
  w.Key("money");
  w.Int(v.money);
  w.Key("equipment");
  w.Int(v.equipment);
  w.Key("buy");
  w.String(v.buy);
  w.Key("players");
  Texts(w, v.players);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RoundEconomy& v) {
  w.BeginObject();
  w.Key("ct");
  WriteJson(w, v.ct);
  w.Key("t");
  WriteJson(w, v.t);
  w.EndObject();
}

Status ReadJson(const json_read::json& j, TeamEconomy* out) {
  *out = {};
  return ObjectReader(j)("money", &out->money)("equipment", &out->equipment)("buy", &out->buy)(
             "players", &out->players)
      .status();
}

Status ReadJson(const json_read::json& j, RoundEconomy* out) {
  *out = {};
  return ObjectReader(j)("ct", &out->ct)("t", &out->t).status();
}

void WriteJson(JsonWriter& w, const Round& v) {
  w.BeginObject();
  RoundKeys(w, v);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Segment& v) { WriteJson(w, ViewOf(v)); }

void WriteJson(JsonWriter& w, const SegmentView& v) {
  w.BeginObject();
  SegmentKeys(w, v);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RoundData& v) {
  w.BeginObject();
  RoundKeys(w, v);
  SegmentKeys(w, ViewOf(v));
  w.Key("events");
  List(w, v.events);
  w.EndObject();
}

Status ReadJson(const json_read::json& j, Round* out) {
  *out = {};
  ObjectReader r(j);
  return RoundFields(r, out).status();
}

Status ReadJson(const json_read::json& j, Segment* out) {
  *out = {};
  ObjectReader r(j);
  return SegmentFields(r, out).status();
}

Status ReadJson(const json_read::json& j, RoundData* out) {
  *out = {};
  ObjectReader r(j);
  RoundFields(r, out);
  SegmentFields(r, out);
  return r("events", &out->events).status();
}

}  // namespace korvane::replay
