// Game events as the game layer reports them: rounds, shots, damage, kills,
// flashes, grenades and the bomb, each with its players and items resolved
// against the GameState.
//
// Most come from the game's own named events ("player_death", "round_end",
// ...); grenade throws and projectile ends come from the projectile entities
// appearing and disappearing. Every pointer in an event is borrowed from
// the GameState and valid during the handler call; null means the game did
// not name that player or item or it is unknown to us. Events are plain
// values; handlers run on the parsing thread, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "demo/demo_messages.h"
#include "game/entity.h"
#include "game/equipment.h"
#include "game/player.h"
#include "game/state.h"

namespace korvane::game {

// Something the parser noticed but could work around.
enum class WarningType : int32_t {
  kUnknownPlayer = 1,     // an event names a player slot that has no player
  kUnknownEquipment = 2,  // an event names a weapon we cannot type
};

struct ParserWarning {
  WarningType type = WarningType::kUnknownPlayer;
  std::string message;
};

struct RoundStart {
  int32_t time_limit = 0;  // seconds
  int32_t frag_limit = 0;
  std::string_view objective;
};

struct RoundFreezeEnd {};

struct RoundEnd {
  int32_t winner = kTeamUnassigned;  // team number; 0 for a draw or unknown
  int32_t reason = 0;
  std::string_view message;
};

struct RoundOfficiallyEnded {};

struct WeaponFire {
  const Player* shooter = nullptr;
  // The item fired: the shooter's active weapon when it is of the named
  // type, else a weapon of the named type without entity.
  Equipment weapon;
};

struct PlayerHurt {
  const Player* player = nullptr;
  const Player* attacker = nullptr;
  Equipment weapon;
  int32_t health = 0;         // health left
  int32_t armor = 0;          // armour left
  int32_t health_damage = 0;  // damage as the game reports it (can exceed the health lost)
  int32_t health_damage_taken = 0;  // health actually lost
  int32_t armor_damage = 0;
  int32_t hit_group = 0;  // 1 head, 2 chest, 3 stomach, 4/5 arms, 6/7 legs
};

struct Kill {
  const Player* victim = nullptr;
  const Player* killer = nullptr;
  const Player* assister = nullptr;
  Equipment weapon;
  bool headshot = false;
  int32_t penetrated_objects = 0;
  // What the victim carried when it was killed, in slot order, and whether
  // it had a pawn then. Taken when the event arrived: by the time handlers
  // run, the tick's entity changes have already taken the items away.
  bool victim_has_pawn = false;
  std::vector<EquipmentType> victim_items;
};

struct PlayerFlashed {
  const Player* player = nullptr;
  const Player* attacker = nullptr;
  float duration_seconds = 0;
};

struct GrenadeProjectileThrow {
  const GrenadeProjectile* projectile = nullptr;
};

struct GrenadeProjectileDestroy {
  const GrenadeProjectile* projectile = nullptr;
};

// A grenade's effect: smoke start and expiry, HE and flash explosions.
struct GrenadeEvent {
  EquipmentType grenade = EquipmentType::kUnknown;
  int32_t entity_id = -1;  // the projectile's entity index
  Vec3 position;           // as reported; (0, 0, 0) when the game left it out
  const Player* thrower = nullptr;
};

// Every bomb event names the player concerned (null when none, e.g. for the
// explosion).
struct BombEvent {
  const Player* player = nullptr;
  int32_t site = -1;  // entity index of the bomb site when the game names it
};

// Receives the game layer's events. Every method has an empty default.
// All handlers of a parser step have run when the step returns.
class GameHandler {
 public:
  virtual ~GameHandler() = default;
  virtual void OnFileHeader(const demo::FileHeader&) {}
  virtual void OnParserWarning(const ParserWarning&) {}
  virtual void OnRoundStart(const RoundStart&) {}
  virtual void OnRoundFreezeEnd(const RoundFreezeEnd&) {}
  virtual void OnRoundEnd(const RoundEnd&) {}
  virtual void OnRoundOfficiallyEnded(const RoundOfficiallyEnded&) {}
  virtual void OnWeaponFire(const WeaponFire&) {}
  virtual void OnPlayerHurt(const PlayerHurt&) {}
  virtual void OnKill(const Kill&) {}
  virtual void OnPlayerFlashed(const PlayerFlashed&) {}
  virtual void OnGrenadeProjectileThrow(const GrenadeProjectileThrow&) {}
  virtual void OnGrenadeProjectileDestroy(const GrenadeProjectileDestroy&) {}
  virtual void OnSmokeStart(const GrenadeEvent&) {}
  virtual void OnSmokeExpired(const GrenadeEvent&) {}
  virtual void OnHeExplode(const GrenadeEvent&) {}
  virtual void OnFlashExplode(const GrenadeEvent&) {}
  virtual void OnBombPickup(const BombEvent&) {}
  virtual void OnBombDropped(const BombEvent&) {}
  virtual void OnBombPlantBegin(const BombEvent&) {}
  virtual void OnBombPlantAborted(const BombEvent&) {}
  virtual void OnBombPlanted(const BombEvent&) {}
  virtual void OnBombDefuseStart(const BombEvent&) {}
  virtual void OnBombDefuseAborted(const BombEvent&) {}
  virtual void OnBombDefused(const BombEvent&) {}
  virtual void OnBombExploded(const BombEvent&) {}
};

}  // namespace korvane::game
