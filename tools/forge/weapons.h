// The weapons a script may name: short name ("ak47"), the server class of
// the weapon entity, the item definition index, and the grenade projectile
// class for thrown utility. Constant table; thread-safe.
#pragma once

#include <string>

namespace korvane::forge {

struct WeaponInfo {
  const char* name;        // script and event name without "weapon_"
  const char* class_name;  // weapon entity class
  int def_index;
  const char* projectile;  // grenade projectile class, or null
};

// The weapon called `name` (with or without "weapon_"), or null.
const WeaponInfo* FindWeapon(const std::string& name);

}  // namespace korvane::forge
