// Script: a forged match described tick by tick, and its JSON form.
//
// Ticks are frame ticks counted from the start of the recording (the first
// game packet is tick 0); the in-game tick is `start_tick` plus that. Player
// references are indexes into `players`; player i owns controller entity
// i + 1 and user id i. Movement is a list of waypoints per player,
// interpolated linearly per tick (view angles along the shorter arc).
// Everything else is a timed Action. Plain data; safe to share.
//
// JSON form (all ticks are integers):
//   {"map": "de_dust2", "tickrate": 64, "start_tick": 1000, "end_tick": 2000,
//    "warmup_end": 0, "match_start": 0, "tick_interval": "nan" (optional; a hostile claim),
//    "clans": ["T name", "CT name"], "match_end": tick (both optional),
//    "players": [{"name": "a", "steamid": "76561198000000001", "team": 2}, {"name": "b", "bot": true, "team": 3}],
//    "rounds": [{"start": 10, "freeze_end": 100, "end": 900, "winner": 3, "reason": 8, "official_end": 1000}],
//    "moves": [{"player": 0, "tick": 0, "x": 0, "y": 0, "z": 0, "yaw": 90, "pitch": 0,
//               "crouch": false, "walk": false, "ground": true}],
//    "actions": [{"tick": 120, "type": "give", "player": 0, "weapon": "ak47"}, ...]}
// Action types and their keys:
//   give / switch / drop (weapon), shot (weapon), hurt (victim, damage, armor,
//   hitgroup, weapon), kill (victim, weapon, headshot, assister,
//   flash_assist; player may be -1),
//   flash (victim, duration), grenade (grenade: smoke|he|flash|molotov|
//   incendiary|decoy, path: [[tick,x,y,z],...], detonate, expire),
//   bomb (action: pickup|drop|plant_begin|plant_abort|planted|defuse_begin|
//   defuse_abort|defused|exploded, site, x, y, z), swap (all sides change),
//   spotted (victim = the spotter; spotted true/false), state (key, value:
//   any other numeric pawn, "controller:" or "weapon:" property by name).
// A hurt or kill action, and a round (its round_end), may carry
// "float_keys": {"dmg_health": "nan", "hitgroup": 1e30, ...}: keys of its
// game event written float-typed with these values whatever the template
// declares (a hostile recording's claim; "nan", "inf", "-inf" or a number).
// Player names must not be blank; a bot needs no steamid. A round's end
// comes after the actions of its end tick (a kill or defuse that ends it).
// The planted bomb blows `timer` seconds after the plant (default 40). A
// molotov or incendiary burns in `fires` patches (1 to 64, default 16),
// spread around the detonation point, from detonate until expire.
// What the replay draws of a player and its weapons; each key given sets
// its property from that tick on, a key left out keeps what was there:
//   look: model (player model handle), gloves (glove item definition
//     index), glove_paint (the gloves' paint kit, in the pawn's attribute
//     list), left_handed, viewmodel_fov, viewmodel_offset ([x, y, z]),
//     fov (camera field of view).
//   skin (weapon: the carried weapon to dress, default the active one):
//     model (weapon model handle), item (item definition index), paint
//     (fallback paint kit), attribute_paint (paint kit as attribute 6 of
//     the item's attribute list, as the game stores skins).
//   reload (weapon as for skin; reloading, default true): a reload begun
//     fills the clip from the reserve 2.5 s later unless a shot, the
//     weapon's loss or a reload with reloading false breaks it off. Every
//     shot takes a round from the clip; a weapon starts full (clip and
//     reserve as weapons.h sizes them).
//   disconnect / reconnect (player): the player leaves (player_disconnect,
//     a disconnected controller, the pawn removed) and comes back on the
//     same controller with a new pawn (player_connect, _full, player_team).
//   pose: scoped (held until changed), and duck (amount 0 to 1), walk,
//     ground, which replace the waypoints' crouch, walk and ground until
//     the player's next waypoint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace korvane::forge {

struct ScriptPlayer {
  std::string name;
  uint64_t steamid = 0;  // 0 for bots
  bool bot = false;
  int team = 2;  // 2 T, 3 CT
};

struct Waypoint {
  int32_t tick = 0;
  float x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
  bool crouch = false, walk = false, ground = true;
};

struct ScriptRound {
  int32_t start = 0, freeze_end = 0, end = 0, official_end = 0;
  int winner = 0;  // team number
  int reason = 0;  // the game's round end reason
  std::map<std::string, float> float_keys;  // round_end keys written as float
};

struct GrenadePoint {
  int32_t tick = 0;
  float x = 0, y = 0, z = 0;
};

struct Action {
  int32_t tick = 0;
  std::string type;
  int player = -1;
  int victim = -1;
  int assister = -1;          // kill: the player credited with the assist
  bool flash_assist = false;  // kill: the assist was a flash
  std::string weapon;
  int damage = 0, armor = 0, hitgroup = 0;
  bool headshot = false;
  float duration = 0;
  std::string grenade;
  std::vector<GrenadePoint> path;
  int32_t detonate = 0, expire = 0;
  std::string bomb;
  int site = 0;
  float x = 0, y = 0, z = 0;
  bool spotted = false;
  std::string key;      // "state": property name
  double value = 0;     // "state": numeric value
  float timer = 40;     // bomb "planted": seconds to the blow
  int fires = 16;       // molotov or incendiary: burning patches
  // look / skin / reload / pose; nullopt leaves the property alone.
  std::optional<uint64_t> model;
  std::optional<uint32_t> gloves, glove_paint, fov, item, paint, attribute_paint;
  std::optional<float> viewmodel_fov, duck;
  std::optional<std::array<float, 3>> viewmodel_offset;
  std::optional<bool> left_handed, scoped, walk, ground;
  bool reloading = true;
  std::map<std::string, float> float_keys;  // hurt / kill: event keys written as float
};

struct Script {
  std::string map = "de_dust2";
  int tickrate = 64;
  // The seconds per tick the server info claims, when not 1 / tickrate: a
  // hostile recording's value ("nan", "inf" and "-inf" in JSON, or any number).
  std::optional<float> tick_interval;
  int32_t start_tick = 1000;
  int32_t end_tick = 0;
  int32_t warmup_end = 0;
  int32_t match_start = 0;
  std::vector<ScriptPlayer> players;
  // The clubs' names, of the side that starts as T and of the one that
  // starts as CT (the team entities' clan names follow the sides' swaps).
  std::array<std::string, 2> clans;
  // The tick the match is won (at the last round's end): the game's win
  // panel and its ended phase; -1 for a script that stops before.
  int32_t match_end = -1;
  std::vector<ScriptRound> rounds;
  std::vector<std::vector<Waypoint>> moves;  // per player, sorted by tick
  std::vector<Action> actions;               // sorted by tick (stable)
};

// Parses and checks a script. InvalidArgument names the first problem.
Result<Script> ParseScript(const nlohmann::json& j);

// The interpolated waypoint of `moves` at `tick` (clamped at both ends).
Waypoint PoseAt(const std::vector<Waypoint>& moves, int32_t tick);

}  // namespace korvane::forge
