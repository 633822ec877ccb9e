// JSON of the frame records: Point, Score, Motion, Visual, State, Bomb, Frame.
#include "replay/model/json.h"
#include "replay/model/json_read.h"
#include "replay/model/json_write.h"

namespace korvane::replay {

using namespace json_write;
using json_read::ObjectReader;

void WriteJson(JsonWriter& w, const Point& v) {
  w.BeginObject();
  w.Key("x");
  w.Double(v.x);
  w.Key("y");
  w.Double(v.y);
  w.Key("z");
  w.Double(v.z);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Score& v) {
  w.BeginObject();
  w.Key("ct");
  w.Int(v.ct);
  w.Key("t");
  w.Int(v.t);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Motion& v) {
  w.BeginObject();
  OptionalBool(w, "grounded", v.grounded);
  OptionalBool(w, "walking", v.walking);
  PointIfSet(w, "velocity", v.velocity);
  DoubleIfSet(w, "travel", v.travel);
  OptionalInt(w, "airborneMs", v.airborne_ms);
  OptionalInt(w, "landMs", v.land_ms);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Visual& v) {
  w.BeginObject();
  TextIfSet(w, "playerModel", v.player_model);
  TextIfSet(w, "weaponModel", v.weapon_model);
  IntIfSet(w, "weaponId", v.weapon_id);
  IntIfSet(w, "weaponPaint", v.weapon_paint);
  IntIfSet(w, "gloveId", v.glove_id);
  IntIfSet(w, "glovePaint", v.glove_paint);
  OptionalBool(w, "scoped", v.scoped);
  OptionalBool(w, "leftHand", v.left_hand);
  OptionalBool(w, "reloading", v.reloading);
  OptionalInt(w, "reloadMs", v.reload_ms);
  OptionalDouble(w, "viewFov", v.view_fov);
  IntIfSet(w, "cameraFov", v.camera_fov);
  PointIfSet(w, "viewOffset", v.view_offset);
  OptionalDouble(w, "crouch", v.crouch);
  if (v.motion) {
    w.Key("motion");
    WriteJson(w, *v.motion);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const State& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("side");
  w.String(v.side);
  PointIfSet(w, "position", v.position);
  PointIfSet(w, "eyes", v.eyes);
  OptionalDouble(w, "yaw", v.yaw);
  OptionalDouble(w, "pitch", v.pitch);
  w.Key("alive");
  w.Bool(v.alive);
  w.Key("hp");
  w.Int(v.hp);
  TextIfSet(w, "weapon", v.weapon);
  if (v.visual) {
    w.Key("visual");
    WriteJson(w, *v.visual);
  }
  OptionalInt(w, "money", v.money);
  OptionalInt(w, "armor", v.armor);
  OptionalBool(w, "helmet", v.helmet);
  OptionalBool(w, "kit", v.kit);
  TextsIfSet(w, "items", v.items);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Bomb& v) {
  w.BeginObject();
  PointIfSet(w, "position", v.position);
  w.Key("status");
  w.String(v.status);
  TextIfSet(w, "carrier", v.carrier);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Frame& v) {
  w.BeginObject();
  w.Key("ms");
  w.Int(v.ms);
  w.Key("tick");
  w.Int(v.tick);
  w.Key("players");
  List(w, v.players);
  if (v.bomb) {
    w.Key("bomb");
    WriteJson(w, *v.bomb);
  }
  if (v.score) {
    w.Key("score");
    WriteJson(w, *v.score);
  }
  if (!v.fires.empty()) {
    w.Key("fires");
    List(w, v.fires);
  }
  w.EndObject();
}

Status ReadJson(const json_read::json& j, Point* out) {
  *out = {};
  return ObjectReader(j)("x", &out->x)("y", &out->y)("z", &out->z).status();
}

Status ReadJson(const json_read::json& j, Score* out) {
  *out = {};
  return ObjectReader(j)("ct", &out->ct)("t", &out->t).status();
}

Status ReadJson(const json_read::json& j, Motion* out) {
  *out = {};
  return ObjectReader(j)("grounded", &out->grounded)("walking", &out->walking)(
             "velocity", &out->velocity)("travel", &out->travel)("airborneMs", &out->airborne_ms)(
             "landMs", &out->land_ms)
      .status();
}

Status ReadJson(const json_read::json& j, Visual* out) {
  *out = {};
  return ObjectReader(j)("playerModel", &out->player_model)("weaponModel", &out->weapon_model)(
             "weaponId", &out->weapon_id)("weaponPaint", &out->weapon_paint)("gloveId", &out->glove_id)(
             "glovePaint", &out->glove_paint)("scoped", &out->scoped)("leftHand", &out->left_hand)(
             "reloading", &out->reloading)("reloadMs", &out->reload_ms)("viewFov", &out->view_fov)(
             "cameraFov", &out->camera_fov)("viewOffset", &out->view_offset)("crouch", &out->crouch)(
             "motion", &out->motion)
      .status();
}

Status ReadJson(const json_read::json& j, State* out) {
  *out = {};
  return ObjectReader(j)("id", &out->id)("side", &out->side)("position", &out->position)(
             "eyes", &out->eyes)("yaw", &out->yaw)("pitch", &out->pitch)("alive", &out->alive)(
             "hp", &out->hp)("weapon", &out->weapon)("visual", &out->visual)("money", &out->money)(
             "armor", &out->armor)("helmet", &out->helmet)("kit", &out->kit)("items", &out->items)
      .status();
}

Status ReadJson(const json_read::json& j, Bomb* out) {
  *out = {};
  return ObjectReader(j)("position", &out->position)("status", &out->status)("carrier", &out->carrier)
      .status();
}

Status ReadJson(const json_read::json& j, Frame* out) {
  *out = {};
  return ObjectReader(j)("ms", &out->ms)("tick", &out->tick)("players", &out->players)(
             "bomb", &out->bomb)("score", &out->score)("fires", &out->fires)
      .status();
}

}  // namespace korvane::replay
