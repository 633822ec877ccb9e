#include "game/event_translator.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace korvane::game {
namespace {

// Slot value the game uses for "no player" (an absent assister, the world).
constexpr int64_t kNoSlot = 65535;
// Warnings are for diagnosis; a broken recording must not flood the caller.
constexpr int kMaxWarnings = 100;

int64_t IntKey(const demo::GameEvent& e, std::string_view key, int64_t fallback = 0) {
  std::optional<demo::Value> v = e.Get(key);
  int64_t n = 0;
  if (v && v->AsInteger(&n)) return n;
  if (v && v->is(demo::ValueType::kBool)) return v->b ? 1 : 0;
  // A float key is read only when it is a whole-number-sized finite value
  // the callers' 32-bit fields can hold; anything else counts as absent.
  if (v && v->is(demo::ValueType::kFloat) && std::isfinite(v->f) && v->f >= -2147483648.0f && v->f < 2147483648.0f) {
    return static_cast<int64_t>(v->f);
  }
  return fallback;
}

float FloatKey(const demo::GameEvent& e, std::string_view key) {
  std::optional<demo::Value> v = e.Get(key);
  if (v && v->is(demo::ValueType::kFloat)) return std::isfinite(v->f) ? v->f : 0;
  int64_t n = 0;
  if (v && v->AsInteger(&n)) return static_cast<float>(n);
  return 0;
}

std::string_view StringKey(const demo::GameEvent& e, std::string_view key) {
  std::optional<demo::Value> v = e.Get(key);
  return v && v->is(demo::ValueType::kString) ? v->str : std::string_view();
}

template <typename Event>
void Emit(const std::vector<GameHandler*>& handlers, void (GameHandler::*fn)(const Event&), const Event& ev) {
  for (GameHandler* h : handlers) (h->*fn)(ev);
}

}  // namespace

const Player* GameEventTranslator::PlayerKey(const demo::GameEvent& e, std::string_view key) {
  // The game names a player by slot (controller index − 1) and, in newer
  // recordings, also by pawn handle under "<key>_pawn".
  std::optional<demo::Value> slot = e.Get(key);
  int64_t n = -1;
  if (slot && slot->AsInteger(&n) && n >= 0 && n != kNoSlot) {
    const Player* p = state_.player_by_controller(static_cast<int32_t>(n) + 1);
    if (p) return p;
  }
  std::string pawn_key(key);
  pawn_key += "_pawn";
  if (std::optional<demo::Value> h = e.Get(pawn_key)) {
    int64_t v = 0;
    if (h->AsInteger(&v)) {
      if (const Player* p = state_.player_by_pawn_handle(HandleFromEventValue(v))) return p;
    }
  }
  if (n >= 0 && n != kNoSlot) {
    Warn(WarningType::kUnknownPlayer, std::string(e.name) + " names player slot " + std::to_string(n) +
                                          " without a player");
  }
  return nullptr;
}

Equipment GameEventTranslator::WeaponKey(const demo::GameEvent& e, const Player* holder) {
  std::string_view name = StringKey(e, "weapon");
  EquipmentType type = EquipmentFromItemName(name);
  const Equipment* active = holder ? holder->active_weapon() : nullptr;
  if (active && (active->type == type || type == EquipmentType::kUnknown)) return *active;
  if (type == EquipmentType::kUnknown && !name.empty()) {
    Warn(WarningType::kUnknownEquipment, std::string(e.name) + " names unknown weapon \"" + std::string(name) + "\"");
  }
  return Equipment{type, nullptr};
}

void GameEventTranslator::Warn(WarningType type, std::string message) {
  if (warnings_ >= kMaxWarnings) return;
  ++warnings_;
  Emit(handlers_, &GameHandler::OnParserWarning, ParserWarning{type, std::move(message)});
}

void GameEventTranslator::EndFrame() {
  for (const Player* p : state_.playing()) {
    size_t i = static_cast<size_t>(p->controller_index());
    if (health_.size() <= i) health_.resize(i + 1, -1);
    health_[i] = p->health();
  }
}

void GameEventTranslator::Translate(const demo::GameEvent& e) {
  std::string_view n = e.name;
  if (n == "round_start") {
    Emit(handlers_, &GameHandler::OnRoundStart,
         RoundStart{static_cast<int32_t>(IntKey(e, "timelimit")), static_cast<int32_t>(IntKey(e, "fraglimit")),
                    StringKey(e, "objective")});
  } else if (n == "round_freeze_end") {
    Emit(handlers_, &GameHandler::OnRoundFreezeEnd, RoundFreezeEnd{});
  } else if (n == "round_end") {
    Emit(handlers_, &GameHandler::OnRoundEnd,
         RoundEnd{static_cast<int32_t>(IntKey(e, "winner")), static_cast<int32_t>(IntKey(e, "reason")),
                  StringKey(e, "message")});
  } else if (n == "round_officially_ended") {
    Emit(handlers_, &GameHandler::OnRoundOfficiallyEnded, RoundOfficiallyEnded{});
  } else if (n == "weapon_fire") {
    WeaponFire ev;
    ev.shooter = PlayerKey(e, "userid");
    ev.weapon = WeaponKey(e, ev.shooter);
    Emit(handlers_, &GameHandler::OnWeaponFire, ev);
  } else if (n == "player_hurt") {
    Hurt(e);
  } else if (n == "player_death") {
    Death(e);
  } else if (n == "player_blind") {
    Blind(e);
  } else if (n == "smokegrenade_detonate") {
    Grenade(e, EquipmentType::kSmoke, &GameHandler::OnSmokeStart);
  } else if (n == "smokegrenade_expired") {
    Grenade(e, EquipmentType::kSmoke, &GameHandler::OnSmokeExpired);
  } else if (n == "hegrenade_detonate") {
    Grenade(e, EquipmentType::kHE, &GameHandler::OnHeExplode);
  } else if (n == "flashbang_detonate") {
    Grenade(e, EquipmentType::kFlash, &GameHandler::OnFlashExplode);
  } else if (n == "bomb_pickup") {
    Bomb(e, &GameHandler::OnBombPickup);
  } else if (n == "bomb_dropped") {
    Bomb(e, &GameHandler::OnBombDropped);
  } else if (n == "bomb_beginplant") {
    Bomb(e, &GameHandler::OnBombPlantBegin);
  } else if (n == "bomb_abortplant") {
    Bomb(e, &GameHandler::OnBombPlantAborted);
  } else if (n == "bomb_planted") {
    Bomb(e, &GameHandler::OnBombPlanted);
  } else if (n == "bomb_begindefuse") {
    Bomb(e, &GameHandler::OnBombDefuseStart);
  } else if (n == "bomb_abortdefuse") {
    Bomb(e, &GameHandler::OnBombDefuseAborted);
  } else if (n == "bomb_defused") {
    Bomb(e, &GameHandler::OnBombDefused);
  } else if (n == "bomb_exploded") {
    Bomb(e, &GameHandler::OnBombExploded);
  }
}

void GameEventTranslator::Hurt(const demo::GameEvent& e) {
  PlayerHurt ev;
  ev.player = PlayerKey(e, "userid");
  ev.attacker = PlayerKey(e, "attacker");
  ev.weapon = WeaponKey(e, ev.attacker);
  ev.health = static_cast<int32_t>(IntKey(e, "health"));
  ev.armor = static_cast<int32_t>(IntKey(e, "armor"));
  ev.health_damage = static_cast<int32_t>(IntKey(e, "dmg_health"));
  ev.armor_damage = static_cast<int32_t>(IntKey(e, "dmg_armor"));
  ev.hit_group = static_cast<int32_t>(IntKey(e, "hitgroup"));
  // A surviving player lost exactly the damage; a lethal hit reports its
  // full damage, of which only the health the player had counts. No hit
  // takes more than the health before it, whatever the recording claims.
  ev.health_damage_taken = std::max(ev.health_damage, 0);
  if (ev.player) {
    size_t i = static_cast<size_t>(ev.player->controller_index());
    int32_t before = i < health_.size() ? health_[i] : -1;
    if (before >= 0) ev.health_damage_taken = std::min(ev.health_damage_taken, before);
  }
  Emit(handlers_, &GameHandler::OnPlayerHurt, ev);
}

void GameEventTranslator::Death(const demo::GameEvent& e) {
  Kill ev;
  ev.victim = PlayerKey(e, "userid");
  ev.killer = PlayerKey(e, "attacker");
  ev.assister = PlayerKey(e, "assister");
  ev.weapon = WeaponKey(e, ev.killer);
  ev.headshot = IntKey(e, "headshot") != 0;
  ev.penetrated_objects = static_cast<int32_t>(IntKey(e, "penetrated"));
  Emit(handlers_, &GameHandler::OnKill, ev);
}

void GameEventTranslator::Blind(const demo::GameEvent& e) {
  PlayerFlashed ev;
  ev.player = PlayerKey(e, "userid");
  ev.attacker = PlayerKey(e, "attacker");
  ev.duration_seconds = e.Get("blind_duration") ? FloatKey(e, "blind_duration")
                                                : (ev.player ? ev.player->flash_duration() : 0.0f);
  Emit(handlers_, &GameHandler::OnPlayerFlashed, ev);
}

void GameEventTranslator::Grenade(const demo::GameEvent& e, EquipmentType type,
                                  void (GameHandler::*fn)(const GrenadeEvent&)) {
  GrenadeEvent ev;
  ev.grenade = type;
  ev.entity_id = static_cast<int32_t>(IntKey(e, "entityid", -1));
  ev.position = {FloatKey(e, "x"), FloatKey(e, "y"), FloatKey(e, "z")};
  ev.thrower = PlayerKey(e, "userid");
  if (!ev.thrower) {
    if (const GrenadeProjectile* g = state_.projectile(ev.entity_id)) ev.thrower = g->thrower;
  }
  Emit(handlers_, fn, ev);
}

void GameEventTranslator::Bomb(const demo::GameEvent& e, void (GameHandler::*fn)(const BombEvent&)) {
  BombEvent ev;
  ev.player = PlayerKey(e, "userid");
  ev.site = static_cast<int32_t>(IntKey(e, "site", -1));
  Emit(handlers_, fn, ev);
}

}  // namespace korvane::game
