#include "game/event_translator.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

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

}  // namespace

template <typename Event>
void GameEventTranslator::Keep(void (GameHandler::*fn)(const Event&), Event ev) {
  pending_.push_back([this, fn, ev = std::move(ev)] {
    for (GameHandler* h : handlers_) (h->*fn)(ev);
  });
}

void GameEventTranslator::KeepProjectile(const GrenadeProjectile& g, bool thrown) {
  pending_.push_back([this, g, thrown] {
    if (thrown) {
      GrenadeProjectileThrow ev{&g};
      for (GameHandler* h : handlers_) h->OnGrenadeProjectileThrow(ev);
    } else {
      GrenadeProjectileDestroy ev{&g};
      for (GameHandler* h : handlers_) h->OnGrenadeProjectileDestroy(ev);
    }
  });
}

void GameEventTranslator::Flush() {
  // Handlers never add events, but a handler that throws leaves the rest
  // unsent; clearing first keeps them from being sent twice.
  std::vector<std::function<void()>> now;
  now.swap(pending_);
  for (const auto& send : now) send();
}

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
  Keep(&GameHandler::OnParserWarning, ParserWarning{type, std::move(message)});
}

void GameEventTranslator::Translate(const demo::GameEvent& e) {
  std::string_view n = e.name;
  if (n == "round_start") {
    // The event's text lives in the message; the kept event owns a copy.
    pending_.push_back([this, limits = std::pair(static_cast<int32_t>(IntKey(e, "timelimit")),
                                                 static_cast<int32_t>(IntKey(e, "fraglimit"))),
                        objective = std::string(StringKey(e, "objective"))] {
      RoundStart ev{limits.first, limits.second, objective};
      for (GameHandler* h : handlers_) h->OnRoundStart(ev);
    });
  } else if (n == "round_freeze_end") {
    Keep(&GameHandler::OnRoundFreezeEnd, RoundFreezeEnd{});
  } else if (n == "round_end") {
    pending_.push_back([this, codes = std::pair(static_cast<int32_t>(IntKey(e, "winner")),
                                                static_cast<int32_t>(IntKey(e, "reason"))),
                        message = std::string(StringKey(e, "message"))] {
      RoundEnd ev{codes.first, codes.second, message};
      for (GameHandler* h : handlers_) h->OnRoundEnd(ev);
    });
  } else if (n == "round_officially_ended") {
    Keep(&GameHandler::OnRoundOfficiallyEnded, RoundOfficiallyEnded{});
  } else if (n == "weapon_fire") {
    WeaponFire ev;
    ev.shooter = PlayerKey(e, "userid");
    ev.weapon = WeaponKey(e, ev.shooter);
    Keep(&GameHandler::OnWeaponFire, ev);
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
  // The event arrives ahead of the tick's entity changes: a playing
  // victim's health is still the health before the hit.
  const Player* v = ev.player;
  if (v && v->connected() && (v->team() == kTeamTerrorists || v->team() == kTeamCounterTerrorists)) {
    ev.health_damage_taken = std::min(ev.health_damage_taken, v->health());
  }
  Keep(&GameHandler::OnPlayerHurt, ev);
}

void GameEventTranslator::Death(const demo::GameEvent& e) {
  Kill ev;
  ev.victim = PlayerKey(e, "userid");
  ev.killer = PlayerKey(e, "attacker");
  ev.assister = PlayerKey(e, "assister");
  ev.weapon = WeaponKey(e, ev.killer);
  ev.headshot = IntKey(e, "headshot") != 0;
  ev.penetrated_objects = static_cast<int32_t>(IntKey(e, "penetrated"));
  if (ev.victim && ev.victim->pawn()) {
    ev.victim_has_pawn = true;
    for (const Equipment* item : ev.victim->inventory()) ev.victim_items.push_back(item->type);
  }
  Keep(&GameHandler::OnKill, std::move(ev));
}

void GameEventTranslator::Blind(const demo::GameEvent& e) {
  PlayerFlashed ev;
  ev.player = PlayerKey(e, "userid");
  ev.attacker = PlayerKey(e, "attacker");
  if (e.Get("blind_duration")) {
    ev.duration_seconds = FloatKey(e, "blind_duration");
    Keep(&GameHandler::OnPlayerFlashed, ev);
    return;
  }
  // Without the key the pawn's own duration tells, once the tick's changes
  // have set it.
  pending_.push_back([this, ev]() mutable {
    ev.duration_seconds = ev.player ? ev.player->flash_duration() : 0.0f;
    for (GameHandler* h : handlers_) h->OnPlayerFlashed(ev);
  });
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
  Keep(fn, ev);
}

void GameEventTranslator::Bomb(const demo::GameEvent& e, void (GameHandler::*fn)(const BombEvent&)) {
  BombEvent ev;
  ev.player = PlayerKey(e, "userid");
  ev.site = static_cast<int32_t>(IntKey(e, "site", -1));
  Keep(fn, ev);
}

}  // namespace korvane::game
