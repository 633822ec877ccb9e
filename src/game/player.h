// Player: one participant of the game — a human or a bot — as seen through
// its controller entity (identity, team, name; lives as long as the player is
// connected) and its pawn entity (body, health, weapons; absent while dead
// or spectating, replaced on respawn).
//
// Every reading reflects everything the parser has handled so far. The
// entities behind the player (controller, pawn), its position and active
// weapon are looked up once and kept until the state next changes (see
// GameState::version), so a frame that reads a player many times resolves
// them once. Players are owned by
// the GameState and stay valid for the whole parse; a player whose
// controller was deleted keeps its last identity but has no entities.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demo/demo_messages.h"
#include "demo/entity.h"
#include "game/entity.h"
#include "game/equipment.h"

namespace korvane::game {

class GameState;

// Team numbers as the game sends them.
enum Team : int32_t { kTeamUnassigned = 0, kTeamSpectators = 1, kTeamTerrorists = 2, kTeamCounterTerrorists = 3 };

class Player {
 public:
  Player(const GameState& state, int32_t controller_index);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // SteamID64; 0 for bots.
  uint64_t steam_id64() const { return steam_id64_; }
  // The user id of the player's slot (from the player info table); -1 when unknown.
  int32_t user_id() const { return user_id_; }
  // The player's name: the controller's "m_iszPlayerName", else the player info name.
  const std::string& name() const { return name_; }
  bool is_bot() const { return bot_; }
  // Team number (2 T, 3 CT, 1 spectator, 0 none).
  int32_t team() const { return team_; }
  // Entity index of the controller (player slot + 1).
  int32_t controller_index() const { return controller_index_; }

  // The controller entity, or null after the player left.
  const demo::Entity* controller() const;
  // The pawn entity, or null while the player has none.
  const demo::Entity* pawn() const;

  // The pawn's position (nullopt without a pawn).
  std::optional<Vec3> position() const;
  // Eye position = position + the pawn's view offset; found is false (and
  // the position is the origin) when the pawn or its view offset is missing.
  struct Eyes {
    Vec3 position;
    bool found = false;
  };
  Eyes eye_position() const;
  // View angles in degrees ("m_angEyeAngles": pitch, yaw); nullopt without a pawn.
  std::optional<float> pitch() const;
  std::optional<float> yaw() const;
  int32_t health() const;
  bool alive() const;
  // The active weapon, or null.
  const Equipment* active_weapon() const;
  // Every item the pawn carries (empty without a pawn), in slot order.
  std::vector<const Equipment*> inventory() const;
  // True when `other`'s slot bit is set in this pawn's spotted-by mask.
  bool spotted_by(const Player& other) const;
  // Seconds of flash blindness the pawn last received; 0 without a pawn.
  float flash_duration() const;
  // Armour points ("m_ArmorValue"); 0 without a pawn.
  int32_t armor() const;
  // Helmet and defuse kit ("m_pItemServices.m_bHasHelmet" / "m_bHasDefuser");
  // nullopt without a pawn or when the pawn does not say.
  std::optional<bool> helmet() const;
  std::optional<bool> defuser() const;
  // What the pawn carries is worth ("m_unCurrentEquipmentValue"); nullopt
  // without a pawn or when the pawn does not say.
  std::optional<int32_t> equipment_value() const;
  // Cash in hand (the controller's money services' "m_iAccount"); nullopt
  // when the controller is gone or does not say.
  std::optional<int32_t> money() const;
  // Rounds in the active weapon's magazine ("m_iClip1"); nullopt without an
  // active weapon or for items that have none.
  std::optional<int32_t> ammo() const;

  // False once the controller is gone or reports the player disconnected.
  bool connected() const { return connected_; }

  // GameState side: re-reads identity and team from the controller (info is
  // the slot's player info, may be null); Disconnect() keeps the last ones.
  void Refresh(const demo::Entity& controller, const demo::PlayerInfo* info);
  void Disconnect() {
    connected_ = false;
    seen_.version = 0;
  }

 private:
  // What the readers found, valid while `version` is the state's.
  struct Seen {
    uint64_t version = 0;
    const demo::Entity* controller = nullptr;
    const demo::Entity* pawn = nullptr;
    bool position_read = false;
    std::optional<Vec3> position;
    bool weapon_read = false;
    const Equipment* weapon = nullptr;
  };
  const Seen& Current() const;

  const GameState& state_;
  int32_t controller_index_;
  bool connected_ = true;
  uint64_t steam_id64_ = 0;
  int32_t user_id_ = -1;
  bool bot_ = false;
  int32_t team_ = kTeamUnassigned;
  std::string name_;
  mutable Seen seen_;
};

}  // namespace korvane::game
