// The forged world's bookkeeping between ticks (internal to match_writer).
#pragma once

#include <cstdint>
#include <deque>
#include <set>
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

// Entity index layout, the game's: controllers 1..64 (slot + 1), the four
// teams from 65, the rules entity at 70; pawns from 80; then a pool for
// weapons, projectiles, fires and the bomb, around the slots the map's own
// entities (the template's world at sign-on) hold.
constexpr int32_t kTeamBase = 65;
constexpr int32_t kRulesIndex = 70;
constexpr int32_t kPawnBase = 80;
constexpr int32_t kPoolBase = 160;
constexpr int32_t kPoolEnd = 2000;

class IndexPool {
 public:
  // The game leaves a freed slot alone for a while before it hands it out
  // again, so no create ever lands on a slot deleted in the same packet.
  static constexpr int32_t kReuseDelay = 64;  // ticks

  int32_t Take(int32_t tick) {
    if (!free_.empty() && free_.front().second + kReuseDelay <= tick) {
      int32_t i = free_.front().first;
      free_.pop_front();
      return i;
    }
    while (next_ < kPoolEnd && reserved_.count(next_)) ++next_;
    return next_ < kPoolEnd ? next_++ : -1;
  }
  // A slot the pool never hands out (an entity of the map's world).
  void Reserve(int32_t i) { reserved_.insert(i); }
  // Freed indexes are reused oldest first, deterministically.
  void Give(int32_t i, int32_t tick) { free_.emplace_back(i, tick); }

 private:
  int32_t next_ = kPoolBase;
  std::deque<std::pair<int32_t, int32_t>> free_;  // index, tick freed
  std::set<int32_t> reserved_;
};

}  // namespace korvane::forge
