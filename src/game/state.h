// GameState: the game as the entities describe it after each parser step —
// rules (warm-up, match started, freeze time), the two teams, the players,
// the items they carry, the bomb, grenades in flight and fires.
//
// It is kept current by GameParser (parser.h), which feeds it every
// entity change before running the handlers of that change; callers only
// read it. Pointers it hands out (players, equipment, projectiles, fires)
// stay valid until the entity behind them is deleted, players for the whole
// parse. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "demo/demo_parser.h"
#include "demo/entity.h"
#include "game/entity.h"
#include "game/equipment.h"
#include "game/player.h"

namespace korvane::game {

struct TeamState {
  int32_t team = kTeamUnassigned;
  const demo::Entity* entity = nullptr;  // the CCSTeam entity
  // "m_iScore"; 0 when unknown.
  int32_t score() const;
};

// A grenade from the moment its projectile entity appears until it is deleted.
struct GrenadeProjectile {
  int64_t unique_id = 0;  // assigned in order of appearance, from 1; never reused
  const demo::Entity* entity = nullptr;
  const Player* thrower = nullptr;  // null when the thrower is unknown
  Equipment weapon;                 // the grenade's type (no entity)
};

// A burning molotov or incendiary area ("CInferno").
struct Fire {
  const demo::Entity* entity = nullptr;
};

struct Bomb {
  const demo::Entity* entity = nullptr;  // "CC4" while carried or dropped, "CPlantedC4" once planted
  const Player* carrier = nullptr;
  bool planted = false;
  // Where the bomb last lay on the ground (dropped or planted); nullopt
  // until it has been on the ground.
  std::optional<Vec3> last_on_ground;
  // The carrier's position when carried, else the last ground position.
  std::optional<Vec3> position() const;
};

class GameState {
 public:
  explicit GameState(const demo::DemoParser& parser);
  GameState(const GameState&) = delete;
  GameState& operator=(const GameState&) = delete;

  // Game rules; false while the rules entity is missing.
  bool warmup() const;
  bool match_started() const;
  bool freeze_time() const;
  const demo::Entity* rules() const { return rules_; }

  // The teams; null until their entity exists.
  const TeamState* team(int32_t team_number) const;
  const TeamState* counter_terrorists() const { return team(kTeamCounterTerrorists); }
  const TeamState* terrorists() const { return team(kTeamTerrorists); }

  // Connected players in controller order; `playing` only those on T or CT.
  std::vector<const Player*> participants() const;
  std::vector<const Player*> playing() const;
  // The player of a controller entity index / of a slot (index − 1); null when none.
  const Player* player_by_controller(int32_t controller_index) const;
  // The player whose pawn the handle (or its index) names; null when none.
  const Player* player_by_pawn_handle(uint64_t handle) const;
  const Player* player_by_pawn_index(int32_t pawn_index) const;

  // The carried item an entity is; null when the entity is no item.
  const Equipment* equipment(int32_t entity_index) const;
  const Equipment* equipment_by_handle(uint64_t handle) const;
  // Every carried item, by entity index.
  const std::map<int32_t, Equipment>& items() const { return equipment_; }

  // The bomb; null while no bomb entity exists.
  const Bomb* bomb() const { return bomb_.entity ? &bomb_ : nullptr; }
  // Grenades in flight and fires, by entity index.
  const std::map<int32_t, GrenadeProjectile>& projectiles() const { return projectiles_; }
  const GrenadeProjectile* projectile(int32_t entity_index) const;
  const std::map<int32_t, Fire>& fires() const { return fires_; }

  // All entities by index (null slots are free); one by index or handle.
  const std::vector<std::unique_ptr<demo::Entity>>& entities() const { return parser_.entities().entities(); }
  const demo::Entity* entity(int32_t index) const { return parser_.entity(index); }
  const demo::Entity* entity_by_handle(uint64_t handle) const { return parser_.entity_by_handle(handle); }

  // Grows by at least one whenever anything the state describes may have
  // changed (every entity change, player info, the end of each frame), so a
  // reader may keep what it read off the entities until it moves.
  uint64_t version() const { return version_; }

  // The view offset paths of a pawn class (cached; see FindViewOffsetPaths).
  const std::optional<std::array<demo::FieldPath, 3>>& view_offset_paths(const demo::ServerClass& cls) const;

  // GameParser side: one entity change (EntityOp bits) before its handlers
  // run; a deleted entity is forgotten in Forget(), after them.
  void Apply(uint8_t ops, const demo::Entity& e);
  // The same with the property paths the change set: a controller whose
  // identity, team and connection fields are untouched is not re-read, nor
  // an item whose definition is. Returns the grenade projectile the change
  // made known (null when none).
  const GrenadeProjectile* Apply(uint8_t ops, const demo::Entity& e, std::span<const demo::FieldPath> changed);
  void Forget(const demo::Entity& e);
  // After all changes of a packet: settles the bomb.
  void Settle();
  // A player info slot changed.
  void PlayerInfoChanged(int slot);
  // A frame has been handled (the entities it deleted are freed next), or a
  // new one begins.
  void FrameBoundary() { ++version_; }

 private:
  // What an entity's class means to the state, decided once per class.
  enum class Kind : uint8_t {
    kUnclassified, kOther, kController, kRules, kTeam, kFire, kPlantedBomb, kProjectile, kBomb, kItem
  };
  // The kind and the paths an update must touch to matter, per class.
  struct ClassInfo {
    Kind kind = Kind::kUnclassified;
    // Controllers: the top-level fields of identity, team and connection (-1: none).
    std::array<int32_t, 4> identity{-1, -1, -1, -1};
    // Items: the item definition index (absent: the class has none).
    std::optional<demo::FieldPath> item_index;
  };
  const ClassInfo& InfoOf(const demo::ServerClass& cls);
  // An entity changed: moves the version on and forgets a bomb position
  // read off it; returns its class's info.
  const ClassInfo& Changed(const demo::Entity& e);
  static ClassInfo Describe(const demo::ServerClass& cls);
  static Kind Classify(std::string_view class_name);
  Player* MutablePlayer(int32_t controller_index);
  static bool TouchesIdentity(const ClassInfo& info, std::span<const demo::FieldPath> changed);
  static bool TouchesItemIndex(const ClassInfo& info, std::span<const demo::FieldPath> changed);
  const GrenadeProjectile* ApplyKind(uint8_t ops, const demo::Entity& e, Kind kind);
  // Null unless the projectile is new.
  const GrenadeProjectile* ApplyProjectile(const demo::Entity& e);
  // The bomb lies on the ground: its position becomes the last ground one.
  void SetGround(const demo::Entity& bomb);

  const demo::DemoParser& parser_;
  const demo::Entity* rules_ = nullptr;
  TeamState teams_[4];
  std::vector<std::unique_ptr<Player>> players_;  // by controller index
  std::map<int32_t, Equipment> equipment_;
  std::map<int32_t, GrenadeProjectile> projectiles_;
  std::map<int32_t, Fire> fires_;
  int64_t next_projectile_id_ = 1;
  uint64_t version_ = 1;
  Bomb bomb_;
  const demo::Entity* carried_bomb_ = nullptr;
  const demo::Entity* planted_bomb_ = nullptr;
  // The bomb entity the last ground position was read off, while it has not
  // changed since: a bomb that lies still is not read again every packet.
  const demo::Entity* grounded_from_ = nullptr;
  std::vector<ClassInfo> classes_;  // by class id
  ClassInfo unnumbered_;             // for a class whose id is out of range
  mutable std::map<const demo::ServerClass*, std::optional<std::array<demo::FieldPath, 3>>> view_offsets_;
};

}  // namespace korvane::game
