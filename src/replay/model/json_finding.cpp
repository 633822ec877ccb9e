// JSON of the analysis records: ClutchWindow, Highlight, Clip, AdvicePoint,
// Advice.
#include "replay/model/json.h"
#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {

using namespace json_write;
using json_read::ObjectReader;

void WriteJson(JsonWriter& w, const ClutchWindow& v) {
  w.BeginObject();
  w.Key("start");
  w.Int(v.start);
  w.Key("end");
  w.Int(v.end);
  w.Key("startTick");
  w.Int(v.start_tick);
  w.Key("opponents");
  w.Int(v.opponents);
  w.Key("outcome");
  w.String(v.outcome);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Highlight& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("player");
  w.String(v.player);
  w.Key("round");
  w.Int(v.round);
  w.Key("type");
  w.String(v.type);
  w.Key("label");
  w.String(v.label);
  w.Key("kills");
  List(w, v.kills);
  w.Key("evidence");
  Texts(w, v.evidence);
  if (v.window) {
    w.Key("window");
    WriteJson(w, *v.window);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Clip& v) {
  w.BeginObject();
  TextIfSet(w, "demoId", v.demo_id);
  w.Key("player");
  w.String(v.player);
  w.Key("round");
  w.Int(v.round);
  w.Key("start");
  w.Int(v.start);
  w.Key("end");
  w.Int(v.end);
  w.Key("startTick");
  w.Int(v.start_tick);
  w.Key("endTick");
  w.Int(v.end_tick);
  w.Key("killIds");
  Texts(w, v.kill_ids);
  TextIfSet(w, "perspective", v.perspective);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AdvicePoint& v) {
  w.BeginObject();
  w.Key("eventId");
  w.String(v.event_id);
  w.Key("ms");
  w.Int(v.ms);
  w.Key("label");
  w.String(v.label);
  TextIfSet(w, "player", v.player);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Advice& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("player");
  w.String(v.player);
  w.Key("round");
  w.Int(v.round);
  w.Key("ms");
  w.Int(v.ms);
  w.Key("kind");
  w.String(v.kind);
  w.Key("verdict");
  w.String(v.verdict);
  TrueIfSet(w, "decision", v.decision);
  w.Key("title");
  w.String(v.title);
  w.Key("evidence");
  w.String(v.evidence);
  w.Key("confidence");
  w.String(v.confidence);
  w.Key("action");
  w.String(v.action);
  w.Key("eventIds");
  Texts(w, v.event_ids);
  if (!v.points.empty()) {
    w.Key("points");
    List(w, v.points);
  }
  TextIfSet(w, "note", v.note);
  w.EndObject();
}

Status ReadJson(const json_read::json& j, ClutchWindow* out) {
  *out = {};
  return ObjectReader(j)("start", &out->start)("end", &out->end)("startTick", &out->start_tick)(
             "opponents", &out->opponents)("outcome", &out->outcome)
      .status();
}

Status ReadJson(const json_read::json& j, Highlight* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("player", &out->player)("round", &out->round)(
             "type", &out->type)("label", &out->label)("kills", &out->kills)("evidence", &out->evidence)(
             "window", &out->window)
      .status();
}

Status ReadJson(const json_read::json& j, Clip* out) {
  *out = {};
  return ObjectReader(j)("demoId", &out->demo_id)("player", &out->player)("round", &out->round)(
             "start", &out->start)("end", &out->end)("startTick", &out->start_tick)(
             "endTick", &out->end_tick)("killIds", &out->kill_ids)("perspective", &out->perspective)
      .status();
}

Status ReadJson(const json_read::json& j, AdvicePoint* out) {
  *out = {};
  return ObjectReader(j)("eventId", &out->event_id)("ms", &out->ms)("label", &out->label)(
             "player", &out->player)
      .status();
}

Status ReadJson(const json_read::json& j, Advice* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("player", &out->player)("round", &out->round)("ms", &out->ms)(
             "kind", &out->kind)("verdict", &out->verdict)("decision", &out->decision)(
             "title", &out->title)("evidence", &out->evidence)("confidence", &out->confidence)(
             "action", &out->action)("eventIds", &out->event_ids)("points", &out->points)(
             "note", &out->note)
      .status();
}

}  // namespace korvane::replay
