// MatchWriter's per-action and per-tick world updates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "match_simulation.h"
#include "weapons.h"

namespace korvane::forge::internal {
namespace {

// The game's weapon type of an item: 0 knife, 1 pistol, 2 SMG, 3 rifle,
// 4 shotgun, 5 sniper rifle, 6 machine gun, 7 C4, 9 grenade.
int WeaponType(int def_index) {
  static const std::map<int, int> kTypes = {
      {1, 1},  {2, 1},  {3, 1},  {4, 1},  {7, 3},  {8, 3},  {9, 5},  {10, 3}, {11, 5}, {13, 3}, {14, 6},
      {16, 3}, {17, 2}, {19, 2}, {23, 2}, {24, 2}, {25, 4}, {26, 2}, {27, 4}, {28, 6}, {29, 4}, {30, 1},
      {32, 1}, {33, 2}, {34, 2}, {35, 4}, {36, 1}, {38, 5}, {39, 3}, {40, 5}, {42, 0}, {43, 9}, {44, 9},
      {45, 9}, {46, 9}, {47, 9}, {48, 9}, {49, 7}, {59, 0}, {60, 3}, {61, 1}, {63, 1}, {64, 1}};
  auto it = kTypes.find(def_index);
  return it == kTypes.end() ? 0 : it->second;
}

// A patch coordinate on the 1/32-unit grid world coordinates travel on.
float FirePatch(float centre, float offset) { return std::round((centre + offset) * 32.0f) / 32.0f; }

}  // namespace

void MatchWriter::Apply(const Action& a) {
  const std::string& type = a.type;
  PlayerState* pl = a.player >= 0 ? &players_[static_cast<size_t>(a.player)] : nullptr;
  if (type == "give" && pl) {
    Give(a.player, a.weapon);
  } else if (type == "switch" && pl) {
    pl->active = a.weapon;
    Equip(a.player);
  } else if (type == "drop" && pl) {
    Drop(a.player, a.weapon, false);
  } else if (type == "shot" && pl) {
    GameEventBuilder e = Event("weapon_fire");
    Who(e, "userid", a.player);
    Emit(e.String("weapon", "weapon_" + (a.weapon.empty() ? pl->active : a.weapon)).Bool("silenced", false));
    Shoot(a);
  } else if (type == "hurt") {
    Hurt(a);
  } else if (type == "kill") {
    Kill(a);
  } else if (type == "flash" && a.victim >= 0) {
    players_[static_cast<size_t>(a.victim)].flash = a.duration;
    GameEventBuilder e = Event("player_blind");
    e.Int("userid", a.victim).Int("attacker", a.player).Float("blind_duration", a.duration);
    Emit(e);
  } else if (type == "grenade" && pl) {
    Throw(a);
  } else if (type == "bomb") {
    Bomb(a);
  } else if (type == "swap") {
    // The half ends: everyone starts the next one empty-handed.
    for (size_t i = 0; i < players_.size(); ++i) Disarm(static_cast<int>(i));
    for (PlayerState& p : players_) p.team = p.team == 2 ? 3 : p.team == 3 ? 2 : p.team;
    std::swap(score_[2], score_[3]);
    ++swaps_;
    SetScores();
    SetPhase(3);
  } else if (type == "spotted" && a.player >= 0 && a.victim >= 0) {
    uint32_t bit = 1u << (a.victim % 32);
    pl->spotted_by = a.spotted ? (pl->spotted_by | bit) : (pl->spotted_by & ~bit);
  } else if (type == "state" && pl) {
    SetState(a);
  } else if (type == "look" && pl) {
    Look(a);
  } else if (type == "skin" && pl) {
    Skin(a);
  } else if (type == "reload" && pl) {
    Reload(a);
  } else if (type == "pose" && pl) {
    Pose(a);
  } else if (type == "disconnect" && pl && pl->connected) {
    Disconnect(a.player);
  } else if (type == "reconnect" && pl && !pl->connected) {
    Reconnect(a.player);
  } else {
    throw std::invalid_argument("unknown or incomplete action \"" + type + "\" at tick " + std::to_string(a.tick));
  }
}

void MatchWriter::Give(int p, const std::string& weapon) {
  const WeaponInfo* w = FindWeapon(weapon);
  if (!w) throw std::invalid_argument("unknown weapon " + weapon);
  PlayerState& pl = players_[static_cast<size_t>(p)];
  for (auto& [name, index] : pl.weapons) {
    if (name == w->name) {
      pl.active = w->name;
      return;
    }
  }
  int32_t index = w->def_index == 49 && ground_c4_ >= 0 ? ground_c4_ : NewEntity(w->class_name);
  if (index == ground_c4_) ground_c4_ = -1;
  world_.SetUInt(index, "m_iItemDefinitionIndex", static_cast<uint64_t>(w->def_index));
  world_.SetUInt(index, "m_hOwnerEntity", PawnHandle(p));
  SetAmmo(index, w->clip, w->reserve);
  ammo_[index].size = w->clip;
  pl.weapons.emplace_back(w->name, index);
  pl.active = w->name;
  // What is given in the freeze time is bought (knives and the bomb come
  // free): the game reports the purchase, then the pickup, then the
  // player's hands taking it.
  if (InFreezeTime() && w->price > 0) {
    GameEventBuilder buy = Event("item_purchase");
    buy.Int("userid", p).Int("team", pl.team).String("weapon", std::string("weapon_") + w->name);
    Emit(buy);
  }
  GameEventBuilder e = Event("item_pickup");
  e.Int("userid", p).String("item", w->name).Int("defindex", w->def_index);
  Emit(e);
  Equip(p);
}

void MatchWriter::SetAmmo(int32_t index, int clip, int reserve) {
  Magazine& m = ammo_[index];
  m.clip = clip;
  m.reserve = reserve;
  world_.SetIfKnown(index, "m_iClip1", PropValue::Of(demo::Value::UInt32(static_cast<uint32_t>(clip))));
  world_.SetIfKnown(index, "m_pReserveAmmo.0000", PropValue::Of(demo::Value::Int32(reserve)));
}

void MatchWriter::Shoot(const Action& a) {
  const PlayerState& pl = players_[static_cast<size_t>(a.player)];
  const WeaponInfo* w = FindWeapon(a.weapon.empty() ? pl.active : a.weapon);
  for (const auto& [name, index] : pl.weapons) {
    auto m = ammo_.find(index);
    if (!w || name != w->name || m == ammo_.end() || m->second.clip <= 0) continue;
    // A shot breaks a reload off.
    if (m->second.reload_done >= 0) {
      m->second.reload_done = -1;
      world_.SetBool(index, "m_bInReload", false);
    }
    SetAmmo(index, m->second.clip - 1, m->second.reserve);
    return;
  }
}

void MatchWriter::Reload(const Action& a) {
  int32_t index = Carried(a);
  world_.SetBool(index, "m_bInReload", a.reloading);
  auto m = ammo_.find(index);
  if (m == ammo_.end()) return;
  // About two and a half seconds for a rifle's magazine.
  m->second.reload_done = a.reloading ? tick_ + s_.tickrate * 5 / 2 : -1;
}

void MatchWriter::FinishReloads() {
  for (auto& [index, m] : ammo_) {
    if (m.reload_done != tick_) continue;
    m.reload_done = -1;
    int moved = std::min(m.reserve, std::max(0, m.size - m.clip));
    SetAmmo(index, m.clip + moved, m.reserve - moved);
    world_.SetBool(index, "m_bInReload", false);
  }
}

void MatchWriter::Equip(int p) {
  const PlayerState& pl = players_[static_cast<size_t>(p)];
  const WeaponInfo* w = pl.active.empty() ? nullptr : FindWeapon(pl.active);
  if (!w) return;
  GameEventBuilder e = Event("item_equip");
  e.Int("userid", p).String("item", w->name).Int("defindex", w->def_index);
  int type = WeaponType(w->def_index);
  bool silencer = w->def_index == 60 || w->def_index == 61;
  e.Bool("canzoom", type == 5 || w->def_index == 8 || w->def_index == 39);
  e.Bool("hassilencer", silencer).Bool("issilenced", silencer);
  e.Bool("hastracers", type >= 1 && type <= 6);
  e.Int("weptype", type);
  e.Bool("ispainted", false);
  Emit(e);
}

void MatchWriter::Drop(int p, const std::string& weapon, bool to_ground) {
  const WeaponInfo* w = FindWeapon(weapon);
  PlayerState& pl = players_[static_cast<size_t>(p)];
  for (size_t i = 0; w && i < pl.weapons.size(); ++i) {
    if (pl.weapons[i].first != w->name) continue;
    int32_t index = pl.weapons[i].second;
    pl.weapons.erase(pl.weapons.begin() + static_cast<ptrdiff_t>(i));
    if (pl.active == w->name) pl.active = pl.weapons.empty() ? "" : pl.weapons.back().first;
    if (to_ground) {
      Waypoint at = PoseAt(s_.moves[static_cast<size_t>(p)], tick_);
      world_.SetUInt(index, "m_hOwnerEntity", demo::kInvalidHandle);
      world_.SetPosition(index, at.x, at.y, at.z);
      ground_c4_ = index;
    } else {
      Free(index);
    }
    return;
  }
}

void MatchWriter::Hurt(const Action& a) {
  if (a.victim < 0) return;
  PlayerState& v = players_[static_cast<size_t>(a.victim)];
  v.health = std::max(0, v.health - a.damage);
  v.armor = std::max(0, v.armor - a.armor);
  GameEventBuilder e = Event("player_hurt");
  Who(e, "userid", a.victim);
  Who(e, "attacker", a.player);
  e.Int("health", v.health).Int("armor", v.armor).String("weapon", a.weapon);
  e.Int("dmg_health", a.damage).Int("dmg_armor", a.armor).Int("hitgroup", a.hitgroup);
  e.AsFloat(a.float_keys);
  Emit(e);
}

void MatchWriter::Kill(const Action& a) {
  if (a.victim < 0) return;
  PlayerState& v = players_[static_cast<size_t>(a.victim)];
  int damage = v.health;
  v.health = 0;
  v.alive = false;
  Disarm(a.victim);
  GameEventBuilder e = Event("player_death");
  Who(e, "userid", a.victim);
  Who(e, "attacker", a.player);
  Who(e, "assister", a.assister);
  e.Bool("assistedflash", a.flash_assist && a.assister >= 0);
  e.String("weapon", a.weapon).Bool("headshot", a.headshot).Int("hitgroup", a.headshot ? 1 : a.hitgroup);
  e.Int("dmg_health", damage);
  e.AsFloat(a.float_keys);
  Emit(e);
}

void MatchWriter::Disarm(int p) {
  PlayerState& v = players_[static_cast<size_t>(p)];
  for (auto it = v.weapons.begin(); it != v.weapons.end();) {
    if (it->first == "c4") {
      Drop(p, "c4", true);
      it = v.weapons.begin();
      continue;
    }
    Free(it->second);
    it = v.weapons.erase(it);
  }
  v.active.clear();
}

namespace {

// The Steam id as the game's network id shows it: "[U:1:<account id>]".
std::string NetworkId(const ScriptPlayer& p) {
  return p.bot ? "BOT" : "[U:1:" + std::to_string(p.steamid & 0xFFFFFFFFull) + "]";
}

}  // namespace

void MatchWriter::Disconnect(int p) {
  const ScriptPlayer& who = s_.players[static_cast<size_t>(p)];
  PlayerState& pl = players_[static_cast<size_t>(p)];
  GameEventBuilder bye = Event("player_disconnect");
  // Reason 2: the client left by itself.
  bye.Int("userid", p).Int("reason", 2).String("name", who.name).String("networkid", NetworkId(who));
  bye.Int("xuid", static_cast<int64_t>(who.steamid)).Int("PlayerID", p).Bool("ever_fully_connected", true);
  Emit(bye);
  GameEventBuilder team = Event("player_team");
  Who(team, "userid", p);
  team.Int("team", 0).Int("oldteam", pl.team).Bool("disconnect", true).Bool("silent", false).Bool("isbot", who.bot);
  Emit(team);
  Disarm(p);
  pl.alive = false;
  pl.connected = false;
  pl.health = 0;
  pl.armor = 0;
  pl.flash = 0;
  pl.placed = false;
  world_.Delete(Pawn(p));
  int32_t ctl = Controller(p);
  // The controller stays on the scoreboard, disconnected, without a pawn.
  world_.SetUInt(ctl, "m_iConnected", 4);
  world_.SetIfKnown(ctl, "m_nDisconnectionTick", PropValue::Of(demo::Value::Int32(s_.start_tick + tick_)));
  world_.SetUInt(ctl, "m_hPlayerPawn", demo::kInvalidHandle);
  world_.SetUInt(ctl, "m_hPawn", demo::kInvalidHandle);
  world_.SetIfKnown(ctl, "m_hObserverPawn", PropValue::Of(demo::Value::UInt64(demo::kInvalidHandle)));
  world_.SetBool(ctl, "m_bPawnIsAlive", false);
  world_.SetUInt(ctl, "m_iPawnHealth", 0);
  world_.SetInt(ctl, "m_iPawnArmor", 0);
}

void MatchWriter::Reconnect(int p) {
  const ScriptPlayer& who = s_.players[static_cast<size_t>(p)];
  PlayerState& pl = players_[static_cast<size_t>(p)];
  GameEventBuilder hello = Event("player_connect");
  hello.String("name", who.name).Int("index", p).Int("userid", p).String("networkid", NetworkId(who));
  hello.String("address", "").Int("xuid", static_cast<int64_t>(who.steamid)).Bool("bot", who.bot);
  Emit(hello);
  GameEventBuilder full = Event("player_connect_full");
  Emit(full.Int("userid", p).Int("index", p));
  // A new pawn on the same controller, alive for the round's buy.
  world_.Create(Pawn(p), "CCSPlayerPawn");
  MakePawn(p);
  pl.connected = true;
  pl.alive = InFreezeTime();
  pl.health = pl.alive ? 100 : 0;
  int32_t ctl = Controller(p);
  world_.SetUInt(ctl, "m_iConnected", 0);
  world_.SetUInt(ctl, "m_hPlayerPawn", PawnHandle(p));
  world_.SetUInt(ctl, "m_hPawn", PawnHandle(p));
  world_.SetIfKnown(ctl, "m_hObserverPawn", PropValue::Of(demo::Value::UInt64(PawnHandle(p))));
  GameEventBuilder team = Event("player_team");
  Who(team, "userid", p);
  team.Int("team", pl.team).Int("oldteam", 0).Bool("disconnect", false).Bool("silent", false).Bool("isbot", who.bot);
  Emit(team);
  GameEventBuilder spawn = Event("player_spawn");
  Who(spawn, "userid", p);
  Emit(spawn);
}

void MatchWriter::Bomb(const Action& a) {
  const std::string& what = a.bomb;
  GameEventBuilder e = Event(what == "pickup" ? "bomb_pickup" : what == "drop" ? "bomb_dropped"
                             : what == "plant_begin" ? "bomb_beginplant" : what == "plant_abort" ? "bomb_abortplant"
                             : what == "planted" ? "bomb_planted" : what == "defuse_begin" ? "bomb_begindefuse"
                             : what == "defuse_abort" ? "bomb_abortdefuse" : what == "defused" ? "bomb_defused"
                             : "bomb_exploded");
  Who(e, "userid", a.player);
  e.Int("site", a.site);
  if (what == "pickup" && a.player >= 0) Give(a.player, "c4");
  if (what == "drop" && a.player >= 0) {
    Drop(a.player, "c4", true);
    e.Int("entindex", ground_c4_);
  }
  if (what == "planted") {
    if (a.player >= 0) Drop(a.player, "c4", false);
    planted_ = NewEntity("CPlantedC4");
    world_.SetPosition(planted_, a.x, a.y, a.z);
    world_.SetBool(planted_, "m_bBombTicking", true);
    world_.SetInt(planted_, "m_nBombSite", a.site);
    world_.SetFloat(planted_, "m_flC4Blow", Time() + a.timer);
    world_.SetFloat(planted_, "m_flTimerLength", a.timer);
    world_.SetFloat(planted_, "m_flDefuseLength", a.duration > 0 ? a.duration : 10.0f);
    world_.SetBool(kRulesIndex, "m_pGameRules.m_bBombPlanted", true);
  }
  if (planted_ >= 0 && (what == "defuse_begin" || what == "defuse_abort")) {
    bool begin = what == "defuse_begin";
    float length = a.duration > 0 ? a.duration : 10.0f;
    world_.SetBool(planted_, "m_bBeingDefused", begin);
    world_.SetFloat(planted_, "m_flDefuseCountDown", begin ? Time() + length : 0.0f);
    world_.SetUInt(planted_, "m_hBombDefuser", begin && a.player >= 0 ? PawnHandle(a.player) : demo::kInvalidHandle);
    e.Bool("haskit", length < 10.0f);
  }
  if (planted_ >= 0 && what == "defused") {
    world_.SetBool(planted_, "m_bBombDefused", true);
    world_.SetBool(planted_, "m_bBombTicking", false);
    world_.SetBool(planted_, "m_bBeingDefused", false);
  }
  if (planted_ >= 0 && what == "exploded") world_.SetBool(planted_, "m_bBombTicking", false);
  Emit(e);
}

void MatchWriter::Throw(const Action& a) {
  const WeaponInfo* w = FindWeapon(a.grenade);
  if (!w || !w->projectile) throw std::invalid_argument("unknown grenade " + a.grenade);
  // A throw is a shot of the grenade in the game's own reports.
  GameEventBuilder fire = Event("weapon_fire");
  Who(fire, "userid", a.player);
  Emit(fire.String("weapon", std::string("weapon_") + w->name).Bool("silenced", false));
  Drop(a.player, w->name, false);
  FlyingGrenade g;
  g.action = a;
  g.start = tick_;
  g.index = NewEntity(w->projectile);
  world_.SetUInt(g.index, "m_hThrower", PawnHandle(a.player));
  world_.SetUInt(g.index, "m_hOwnerEntity", PawnHandle(a.player));
  grenades_.push_back(g);
}

void MatchWriter::Remove(FlyingGrenade& g) {
  Free(g.index);
  Free(g.inferno);
  g.index = g.inferno = -1;
}

void MatchWriter::UpdateGrenades() {
  for (FlyingGrenade& g : grenades_) {
    const Action& a = g.action;
    const WeaponInfo* w = FindWeapon(a.grenade);
    std::vector<Waypoint> path;
    for (const GrenadePoint& pt : a.path) path.push_back({pt.tick, pt.x, pt.y, pt.z});
    Waypoint at = PoseAt(path, tick_);
    if (g.index >= 0 && !g.detonated) world_.SetPosition(g.index, at.x, at.y, at.z);
    std::string kind = w->name;
    if (tick_ == a.detonate) {
      g.detonated = true;
      std::string name = kind == "smokegrenade" ? "smokegrenade_detonate" : kind == "hegrenade" ? "hegrenade_detonate"
                         : kind == "flashbang" ? "flashbang_detonate" : kind == "decoy" ? "decoy_started" : "inferno_startburn";
      if (kind == "molotov" || kind == "incgrenade") {
        g.inferno = NewEntity("CInferno");
        world_.SetPosition(g.inferno, at.x, at.y, at.z);
        LightFires(g.inferno, a.fires, at);
        Free(g.index);
        g.index = -1;
      }
      if (kind == "smokegrenade") {
        world_.SetBool(g.index, "m_bDidSmokeEffect", true);
        world_.SetInt(g.index, "m_nSmokeEffectTickBegin", s_.start_tick + tick_);
      }
      GameEventBuilder e = Event(name);
      Who(e, "userid", a.player);
      e.Int("entityid", g.inferno >= 0 ? g.inferno : g.index).Float("x", at.x).Float("y", at.y).Float("z", at.z);
      Emit(e);
      if (kind == "hegrenade" || kind == "flashbang") {
        Free(g.index);
        g.index = -1;
      }
    }
    bool lingers = kind == "smokegrenade" || kind == "decoy" || g.inferno >= 0;
    if (g.detonated && lingers && tick_ == a.expire) {
      std::string name = kind == "smokegrenade" ? "smokegrenade_expired" : kind == "decoy" ? "decoy_detonate" : "inferno_expire";
      GameEventBuilder e = Event(name);
      Who(e, "userid", a.player);
      e.Int("entityid", g.inferno >= 0 ? g.inferno : g.index).Float("x", at.x).Float("y", at.y).Float("z", at.z);
      Emit(e);
      Remove(g);
    }
  }
}

void MatchWriter::SetState(const Action& a) {
  // "controller:", "weapon:" or (default) the pawn's property by name.
  std::string key = a.key;
  int32_t index = Pawn(a.player);
  if (key.rfind("controller:", 0) == 0) {
    index = Controller(a.player);
    key = key.substr(11);
  } else if (key.rfind("weapon:", 0) == 0) {
    index = -1;
    for (auto& [name, i] : players_[static_cast<size_t>(a.player)].weapons) {
      if (name == players_[static_cast<size_t>(a.player)].active) index = i;
    }
    key = key.substr(7);
  }
  if (index >= 0 && key == "m_Attributes") {
    // The list the attribute names below resolve into (a class has two of that name).
    world_.SetTableLength(index, "m_Attributes.0000.m_iAttributeDefinitionIndex", static_cast<uint64_t>(std::max(0.0, a.value)));
  } else if (index >= 0) {
    world_.Set(index, key, PropValue::Of(demo::Value::Float(static_cast<float>(a.value))));
  }
  // The pawn's armour is rewritten from the player's state every tick; set
  // there, it stays (and hits take from it).
  if (index == Pawn(a.player) && key == "m_ArmorValue") {
    players_[static_cast<size_t>(a.player)].armor = std::max(0, static_cast<int>(a.value));
  }
}

void MatchWriter::Look(const Action& a) {
  int32_t pawn = Pawn(a.player);
  if (a.model) world_.SetUInt(pawn, "CBodyComponent.m_hModel", *a.model);
  if (a.gloves) world_.SetUInt(pawn, "m_iItemDefinitionIndex", *a.gloves);
  if (a.glove_paint) SetPaintAttribute(pawn, *a.glove_paint);
  if (a.left_handed) world_.SetBool(pawn, "m_bLeftHanded", *a.left_handed);
  if (a.viewmodel_fov) world_.SetFloat(pawn, "m_flViewmodelFOV", *a.viewmodel_fov);
  if (a.viewmodel_offset) {
    const char* axes[3] = {"m_flViewmodelOffsetX", "m_flViewmodelOffsetY", "m_flViewmodelOffsetZ"};
    for (size_t i = 0; i < 3; ++i) world_.SetFloat(pawn, axes[i], (*a.viewmodel_offset)[i]);
  }
  if (a.fov) world_.SetUInt(pawn, "m_pCameraServices.m_iFOV", *a.fov);
}

int32_t MatchWriter::Carried(const Action& a) {
  const PlayerState& pl = players_[static_cast<size_t>(a.player)];
  std::string name = pl.active;
  if (!a.weapon.empty()) {
    const WeaponInfo* w = FindWeapon(a.weapon);
    name = w ? w->name : a.weapon;
  }
  for (const auto& [carried, index] : pl.weapons) {
    if (carried == name) return index;
  }
  throw std::invalid_argument(a.type + " at tick " + std::to_string(a.tick) + ": player " + std::to_string(a.player) +
                              " carries no " + (name.empty() ? "weapon" : name));
}

void MatchWriter::Skin(const Action& a) {
  int32_t weapon = Carried(a);
  if (a.model) world_.SetUInt(weapon, "CBodyComponent.m_hModel", *a.model);
  if (a.item) world_.SetUInt(weapon, "m_iItemDefinitionIndex", *a.item);
  if (a.paint) world_.SetInt(weapon, "m_nFallbackPaintKit", static_cast<int32_t>(*a.paint));
  if (a.attribute_paint) SetPaintAttribute(weapon, *a.attribute_paint);
}

void MatchWriter::SetPaintAttribute(int32_t index, uint32_t paint) {
  // The game keeps attribute values as floats; a paint kit is a whole one.
  world_.SetTableLength(index, "m_Attributes.0000.m_iAttributeDefinitionIndex", 1);
  world_.SetUInt(index, "m_Attributes.0000.m_iAttributeDefinitionIndex", 6);
  world_.SetFloat(index, "m_Attributes.0000.m_iRawValue32", static_cast<float>(paint));
}

void MatchWriter::Pose(const Action& a) {
  PlayerState& pl = players_[static_cast<size_t>(a.player)];
  if (a.scoped) world_.SetBool(Pawn(a.player), "m_bIsScoped", *a.scoped);
  if (a.duck) pl.duck = a.duck;
  if (a.walk) pl.walk = a.walk;
  if (a.ground) pl.ground = a.ground;
  pl.pose_tick = tick_;
}

void MatchWriter::LightFires(int32_t inferno, int count, const Waypoint& at) {
  // Patches on a sunflower spiral: evenly spread, about 35 units apart.
  world_.SetIfKnown(inferno, "m_fireCount", PropValue::Of(demo::Value::Int32(count)));
  for (int k = 0; k < count; ++k) {
    char burning[32], position[32];
    std::snprintf(burning, sizeof burning, "m_bFireIsBurning.%04d", k);
    std::snprintf(position, sizeof position, "m_firePositions.%04d", k);
    float r = 20.0f * std::sqrt(static_cast<float>(k)), angle = 2.39996f * static_cast<float>(k);
    world_.SetIfKnown(inferno, burning, PropValue::Of(demo::Value::Bool(true)));
    world_.SetIfKnown(inferno, position, PropValue::Vector(FirePatch(at.x, r * std::cos(angle)), FirePatch(at.y, r * std::sin(angle)), FirePatch(at.z, 0)));
  }
}

void MatchWriter::Steps(int p, const Waypoint& at, bool ground, bool quiet) {
  // A running player is heard about every 100 units; walking and crouching
  // are silent. Leaving the ground alive is a jump.
  constexpr float kStride = 100.0f;
  PlayerState& pl = players_[static_cast<size_t>(p)];
  float moved = pl.placed ? std::hypot(at.x - pl.last_x, at.y - pl.last_y) : 0.0f;
  // A respawn or a long jump between waypoints is no step.
  if (moved > 50.0f) moved = 0.0f;
  if (pl.alive && ground && !quiet) {
    pl.stride += moved;
    if (pl.stride >= kStride) {
      pl.stride -= kStride;
      GameEventBuilder e = Event("player_footstep");
      Who(e, "userid", p);
      Emit(e);
    }
  }
  if (pl.alive && pl.was_ground && !ground) Emit(Event("player_jump").Int("userid", p));
  pl.last_x = at.x;
  pl.last_y = at.y;
  pl.placed = true;
  pl.was_ground = ground;
}

int MatchWriter::TemplateCount(const std::string& cls, const std::string& list) const {
  auto live = t_.live.find(cls);
  if (live == t_.live.end()) return 0;
  for (const auto& [name, value] : live->second) {
    int64_t n = 0;
    if (name == list && value.value.AsInteger(&n)) return static_cast<int>(n);
  }
  return 0;
}

void MatchWriter::Animate(int p, bool moving) {
  // What the game changes on a player every tick: the controller's tick
  // base, the pawn's animation graph pose bytes (a frame counter and a few
  // pose words; many more while moving) and its weapon animation timing.
  static const std::string kPose = "CBodyComponent.m_SerializePoseRecipeAG2Dynamic";
  static const std::string kTiming = "m_pWeaponServices.m_networkAnimTiming";
  int32_t pawn = Pawn(p), ctl = Controller(p);
  uint32_t now = static_cast<uint32_t>(s_.start_tick + tick_);
  world_.SetIfKnown(ctl, "m_nTickBase", PropValue::Of(demo::Value::UInt32(now)));
  if (!players_[static_cast<size_t>(p)].alive) return;
  char name[96];
  auto hash = [&](uint32_t k) { return (now * 2654435761u) ^ ((static_cast<uint32_t>(p) + 1) * 40503u) ^ (k * 2246822519u); };
  if (int n = TemplateCount("CCSPlayerPawn", kPose); n > 16) {
    std::snprintf(name, sizeof name, "%s.0000", kPose.c_str());
    world_.SetUInt(pawn, name, now & 255);
    int changes = moving ? 12 : 2;
    for (int k = 0; k < changes; ++k) {
      uint32_t h = hash(static_cast<uint32_t>(k));
      int at = moving ? 1 + static_cast<int>(h % static_cast<uint32_t>(n - 1)) : 14 + k;
      std::snprintf(name, sizeof name, "%s.%04d", kPose.c_str(), at);
      world_.SetUInt(pawn, name, (h >> 12) & 255);
    }
  }
  if (int n = TemplateCount("CCSPlayerPawn", kTiming); n > 0) {
    for (int k = 0; k < 2; ++k) {
      int at = static_cast<int>((now + static_cast<uint32_t>(3 * k)) % static_cast<uint32_t>(n));
      std::snprintf(name, sizeof name, "%s.%04d", kTiming.c_str(), at);
      world_.SetUInt(pawn, name, (now * 4 + static_cast<uint32_t>(k) * 4) & 255);
    }
  }
}

void MatchWriter::UpdateTeams() {
  // Each side's controllers and pawns, in slot order, as the team entities list them.
  for (int team = 0; team < 4; ++team) {
    std::vector<int> members;
    for (size_t i = 0; i < players_.size(); ++i) {
      if (players_[i].team == team) members.push_back(static_cast<int>(i));
    }
    int32_t index = kTeamBase + team;
    if (!world_.HasProperty(index, "m_aPlayers") || !world_.HasProperty(index, "m_aPawns")) continue;
    // A disconnected player stays listed on the team; only its pawn is gone.
    std::vector<int> pawns;
    for (int m : members) {
      if (players_[static_cast<size_t>(m)].connected) pawns.push_back(m);
    }
    world_.SetUInt(index, "m_aPlayers", members.size());
    world_.SetUInt(index, "m_aPawns", pawns.size());
    for (size_t k = 0; k < members.size(); ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "m_aPlayers.%04zu", k);
      world_.SetUInt(index, name, world_.Handle(Controller(members[k])));
    }
    for (size_t k = 0; k < pawns.size(); ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "m_aPawns.%04zu", k);
      world_.SetUInt(index, name, PawnHandle(pawns[k]));
    }
  }
}

void MatchWriter::UpdatePlayers() {
  UpdateTeams();
  for (size_t i = 0; i < players_.size(); ++i) {
    int p = static_cast<int>(i);
    PlayerState& pl = players_[i];
    Waypoint at = PoseAt(s_.moves[i], tick_);
    int32_t pawn = Pawn(p), ctl = Controller(p);
    if (!pl.connected) {
      world_.SetUInt(ctl, "m_iTeamNum", static_cast<uint64_t>(pl.team));
      continue;
    }
    world_.SetPosition(pawn, at.x, at.y, at.z);
    world_.Set(pawn, "m_angEyeAngles", PropValue::Vector(at.pitch, at.yaw, 0));
    world_.SetInt(pawn, "m_iHealth", pl.health);
    world_.SetInt(pawn, "m_ArmorValue", pl.armor);
    world_.SetUInt(pawn, "m_lifeState", pl.alive ? 0 : 2);
    world_.SetUInt(pawn, "m_iTeamNum", static_cast<uint64_t>(pl.team));
    if (PosedUntilWaypoint(s_.moves[i], pl.pose_tick)) {
      pl.duck.reset();
      pl.walk.reset();
      pl.ground.reset();
    }
    bool ground = pl.ground.value_or(at.ground);
    float duck = pl.duck.value_or(at.crouch ? 1.0f : 0.0f);
    bool moving = pl.placed && (at.x != pl.last_x || at.y != pl.last_y);
    Steps(p, at, ground, duck > 0.0f || pl.walk.value_or(at.walk));
    Animate(p, moving);
    world_.SetUInt(pawn, "m_fFlags", (ground ? kOnGround : 0) | (duck >= 1.0f ? kDucking : 0));
    world_.SetBool(pawn, "m_bIsWalking", pl.walk.value_or(at.walk));
    world_.SetIfKnown(pawn, "m_pMovementServices.m_flDuckAmount", PropValue::Of(demo::Value::Float(duck)));
    world_.SetFloat(pawn, "m_flFlashDuration", pl.flash);
    world_.SetUInt(pawn, "m_bSpottedByMask.0000", pl.spotted_by);
    world_.SetBool(pawn, "m_bSpotted", pl.spotted_by != 0);
    uint64_t active = demo::kInvalidHandle;
    world_.SetUInt(pawn, "m_pWeaponServices.m_hMyWeapons", pl.weapons.size());
    for (size_t k = 0; k < pl.weapons.size(); ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "m_pWeaponServices.m_hMyWeapons.%04zu", k);
      world_.SetUInt(pawn, name, world_.Handle(pl.weapons[k].second));
      if (pl.weapons[k].first == pl.active) active = world_.Handle(pl.weapons[k].second);
    }
    world_.SetUInt(pawn, "m_pWeaponServices.m_hActiveWeapon", active);
    world_.SetUInt(ctl, "m_iTeamNum", static_cast<uint64_t>(pl.team));
    world_.SetBool(ctl, "m_bPawnIsAlive", pl.alive);
    world_.SetUInt(ctl, "m_iPawnHealth", static_cast<uint64_t>(pl.health));
    world_.SetInt(ctl, "m_iPawnArmor", pl.armor);
  }
}

}  // namespace korvane::forge::internal
