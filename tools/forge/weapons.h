// The weapons a script may name: short name ("ak47"), the server class of
// the weapon entity, the item definition index, the grenade projectile
// class for thrown utility, and what the economy and the magazine need:
// clip and reserve sizes (0 for knives, grenades and the bomb), the price
// and the kill reward of competitive play. Constant table; thread-safe.
#pragma once

#include <string>

namespace korvane::forge {

struct WeaponInfo {
  const char* name;        // script and event name without "weapon_"
  const char* class_name;  // weapon entity class
  int def_index;
  const char* projectile;  // grenade projectile class, or null
  int clip = 0;            // rounds in a full magazine
  int reserve = 0;         // rounds carried besides it
  int price = 0;           // dollars
  int kill_reward = 0;     // dollars to the killer
};

// The weapon called `name` (with or without "weapon_"), or null.
const WeaponInfo* FindWeapon(const std::string& name);

}  // namespace korvane::forge
