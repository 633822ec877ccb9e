#include "script.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace korvane::forge {
namespace {

using nlohmann::json;

template <typename T>
T Opt(const json& j, const char* key, T def) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? def : it->get<T>();
}

template <typename T>
std::optional<T> Maybe(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

uint64_t SteamId(const json& j) {
  auto it = j.find("steamid");
  if (it == j.end() || it->is_null()) return 0;
  return it->is_string() ? std::stoull(it->get<std::string>()) : it->get<uint64_t>();
}

float FloatOrName(const json& v);

// "float_keys": event key to a number or "nan", "inf", "-inf".
std::map<std::string, float> FloatKeys(const json& j) {
  std::map<std::string, float> keys;
  auto it = j.find("float_keys");
  if (it == j.end() || it->is_null()) return keys;
  for (const auto& [k, v] : it->items()) keys[k] = FloatOrName(v);
  return keys;
}

Action ParseAction(const json& a) {
  Action x;
  x.tick = a.at("tick").get<int32_t>();
  x.type = a.at("type").get<std::string>();
  x.player = Opt(a, "player", -1);
  x.victim = Opt(a, "victim", -1);
  x.assister = Opt(a, "assister", -1);
  x.flash_assist = Opt(a, "flash_assist", false);
  x.weapon = Opt<std::string>(a, "weapon", "");
  x.damage = Opt(a, "damage", 0);
  x.armor = Opt(a, "armor", 0);
  x.hitgroup = Opt(a, "hitgroup", 0);
  x.headshot = Opt(a, "headshot", false);
  x.duration = Opt(a, "duration", 0.0f);
  x.grenade = Opt<std::string>(a, "grenade", "");
  if (auto p = a.find("path"); p != a.end()) {
    for (const json& pt : *p) x.path.push_back({pt.at(0).get<int32_t>(), pt.at(1).get<float>(), pt.at(2).get<float>(), pt.at(3).get<float>()});
  }
  x.detonate = Opt(a, "detonate", 0);
  x.expire = Opt(a, "expire", 0);
  x.bomb = Opt<std::string>(a, "action", "");
  x.site = Opt(a, "site", 0);
  x.x = Opt(a, "x", 0.0f);
  x.y = Opt(a, "y", 0.0f);
  x.z = Opt(a, "z", 0.0f);
  x.spotted = Opt(a, "spotted", false);
  x.key = Opt<std::string>(a, "key", "");
  x.value = Opt(a, "value", 0.0);
  x.timer = Opt(a, "timer", x.timer);
  x.fires = Opt(a, "fires", x.fires);
  x.model = Maybe<uint64_t>(a, "model");
  x.gloves = Maybe<uint32_t>(a, "gloves");
  x.glove_paint = Maybe<uint32_t>(a, "glove_paint");
  x.fov = Maybe<uint32_t>(a, "fov");
  x.item = Maybe<uint32_t>(a, "item");
  x.paint = Maybe<uint32_t>(a, "paint");
  x.attribute_paint = Maybe<uint32_t>(a, "attribute_paint");
  x.viewmodel_fov = Maybe<float>(a, "viewmodel_fov");
  x.duck = Maybe<float>(a, "duck");
  x.viewmodel_offset = Maybe<std::array<float, 3>>(a, "viewmodel_offset");
  x.left_handed = Maybe<bool>(a, "left_handed");
  x.scoped = Maybe<bool>(a, "scoped");
  x.walk = Maybe<bool>(a, "walk");
  x.ground = Maybe<bool>(a, "ground");
  x.reloading = Opt(a, "reloading", true);
  x.float_keys = FloatKeys(a);
  return x;
}

Status Check(const Script& s) {
  auto bad_player = [&](int p) { return p < -1 || p >= static_cast<int>(s.players.size()); };
  if (s.players.empty() || s.players.size() > 64) return Status::InvalidArgument("script needs 1 to 64 players");
  if (s.tickrate <= 0 || s.end_tick <= 0) return Status::InvalidArgument("script needs a tick rate and an end tick");
  for (size_t i = 0; i < s.players.size(); ++i) {
    // The controller's name is what the replay shows first; the game never leaves it blank.
    if (s.players[i].name.find_first_not_of(" \t\r\n") == std::string::npos) {
      return Status::InvalidArgument("player " + std::to_string(i) + " has a blank name");
    }
  }
  for (const Action& a : s.actions) {
    if (bad_player(a.player) || bad_player(a.victim) || bad_player(a.assister)) {
      return Status::InvalidArgument("action at tick " + std::to_string(a.tick) + " names an unknown player");
    }
    if (a.timer <= 0 || a.fires < 1 || a.fires > 64 || (a.duck && !(*a.duck >= 0 && *a.duck <= 1))) {
      return Status::InvalidArgument("action at tick " + std::to_string(a.tick) + " has a timer, fires or duck out of range");
    }
  }
  for (const ScriptRound& r : s.rounds) {
    if (!(r.start <= r.freeze_end && r.freeze_end <= r.end && r.end <= r.official_end)) {
      return Status::InvalidArgument("round at tick " + std::to_string(r.start) + " is out of order");
    }
  }
  return Status::OK();
}

float LerpAngle(float a, float b, float f) {
  float d = std::fmod(b - a + 540.0f, 360.0f) - 180.0f;
  return a + d * f;
}

// A number, or "nan", "inf" or "-inf" (which JSON cannot write as numbers).
float FloatOrName(const json& v) {
  if (v.is_number()) return v.get<float>();
  std::string name = v.get<std::string>();
  if (name == "nan") return std::numeric_limits<float>::quiet_NaN();
  if (name == "inf") return std::numeric_limits<float>::infinity();
  if (name == "-inf") return -std::numeric_limits<float>::infinity();
  throw std::invalid_argument("not a number: " + name);
}

}  // namespace

Result<Script> ParseScript(const json& j) {
  Script s;
  try {
    s.map = Opt<std::string>(j, "map", s.map);
    s.tickrate = Opt(j, "tickrate", s.tickrate);
    if (j.contains("tick_interval")) s.tick_interval = FloatOrName(j.at("tick_interval"));
    s.start_tick = Opt(j, "start_tick", s.start_tick);
    s.end_tick = j.at("end_tick").get<int32_t>();
    s.warmup_end = Opt(j, "warmup_end", 0);
    s.match_start = Opt(j, "match_start", 0);
    s.match_end = Opt(j, "match_end", -1);
    if (j.contains("clans")) s.clans = j.at("clans").get<std::array<std::string, 2>>();
    for (const json& p : j.at("players")) {
      ScriptPlayer sp{p.at("name").get<std::string>(), SteamId(p), Opt(p, "bot", false), Opt(p, "team", 2)};
      s.players.push_back(sp);
    }
    for (const json& r : j.value("rounds", json::array())) {
      s.rounds.push_back({r.at("start").get<int32_t>(), r.at("freeze_end").get<int32_t>(), r.at("end").get<int32_t>(),
                          r.at("official_end").get<int32_t>(), r.at("winner").get<int>(), Opt(r, "reason", 0),
                          FloatKeys(r)});
    }
    s.moves.resize(s.players.size());
    for (const json& m : j.value("moves", json::array())) {
      size_t p = m.at("player").get<size_t>();
      if (p >= s.players.size()) return Status::InvalidArgument("move for an unknown player");
      s.moves[p].push_back({m.at("tick").get<int32_t>(), m.at("x").get<float>(), m.at("y").get<float>(),
                            m.at("z").get<float>(), Opt(m, "yaw", 0.0f), Opt(m, "pitch", 0.0f), Opt(m, "crouch", false),
                            Opt(m, "walk", false), Opt(m, "ground", true)});
    }
    for (const json& a : j.value("actions", json::array())) s.actions.push_back(ParseAction(a));
  } catch (const json::exception& e) {
    return Status::InvalidArgument(std::string("bad script: ") + e.what());
  } catch (const std::exception& e) {
    return Status::InvalidArgument(std::string("bad script value: ") + e.what());
  }
  for (auto& m : s.moves) std::stable_sort(m.begin(), m.end(), [](const Waypoint& a, const Waypoint& b) { return a.tick < b.tick; });
  std::stable_sort(s.actions.begin(), s.actions.end(), [](const Action& a, const Action& b) { return a.tick < b.tick; });
  Status st = Check(s);
  if (!st.ok()) return st;
  return s;
}

Waypoint PoseAt(const std::vector<Waypoint>& moves, int32_t tick) {
  if (moves.empty()) return Waypoint{tick};
  auto next = std::lower_bound(moves.begin(), moves.end(), tick, [](const Waypoint& w, int32_t t) { return w.tick < t; });
  if (next == moves.begin()) return moves.front();
  if (next == moves.end()) return moves.back();
  if (next->tick == tick) return *next;
  const Waypoint& a = *(next - 1);
  const Waypoint& b = *next;
  float f = static_cast<float>(tick - a.tick) / static_cast<float>(b.tick - a.tick);
  Waypoint w = a;
  w.tick = tick;
  w.x = a.x + (b.x - a.x) * f;
  w.y = a.y + (b.y - a.y) * f;
  w.z = a.z + (b.z - a.z) * f;
  w.yaw = LerpAngle(a.yaw, b.yaw, f);
  w.pitch = a.pitch + (b.pitch - a.pitch) * f;
  return w;
}

}  // namespace korvane::forge
