// The forged world's bookkeeping between ticks (internal to match_writer).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace korvane::forge {

struct PlayerState {
  int team = 2;
  bool connected = true;  // false between a disconnect and a reconnect: no pawn
  bool alive = true;
  int health = 100;
  int armor = 0;
  std::vector<std::pair<std::string, int32_t>> weapons;  // name, entity index
  std::string active;
  float flash = 0;
  uint32_t spotted_by = 0;
  // A pose action's duck amount, walk and ground, in force from pose_tick
  // until the player's next waypoint.
  std::optional<float> duck;
  std::optional<bool> walk, ground;
  int32_t pose_tick = 0;
  // Footsteps: the distance run since the last one, and where the player
  // stood and whether on the ground one tick ago.
  float stride = 0;
  float last_x = 0, last_y = 0;
  bool placed = false, was_ground = true;
};

struct FlyingGrenade {
  Action action;
  int32_t index = -1;    // projectile entity
  int32_t inferno = -1;  // fire entity of a molotov
  int32_t start = 0;
  bool detonated = false;
};

// Entity index layout: controllers 1..64 (slot + 1), teams, the rules
// entity, pawns, then a pool for weapons, projectiles, fires and the bomb.
constexpr int32_t kTeamBase = 70;
constexpr int32_t kRulesIndex = 74;
constexpr int32_t kPawnBase = 80;
constexpr int32_t kPoolBase = 160;
constexpr int32_t kPoolEnd = 2000;

class IndexPool {
 public:
  int32_t Take() {
    if (!free_.empty()) {
      int32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    return next_ < kPoolEnd ? next_++ : -1;
  }
  // Freed indexes are reused last-in first-out, deterministically.
  void Give(int32_t i) { free_.push_back(i); }

 private:
  int32_t next_ = kPoolBase;
  std::vector<int32_t> free_;
};

}  // namespace korvane::forge
