// Grenade line-up catalogs (JSON files installed beside the service) and the
// translation of one line-up into what the practice game must do to throw it:
// the exact spot and view, the weapon, the throw strength, jump and crouch.
// Refusals are user-facing errors. Thread-safe (reads files only).
#pragma once

#include <string>

#include "platform/result.h"

namespace korvane::app::practice {

// The refusal of a line-up request that names no line-up (400).
inline constexpr const char* kMsgBadLineup = "无效的道具点位";

// What the practice script needs to throw one line-up.
struct ThrowPlan {
  std::string position;  // "x y z", five decimals each (z lifted 2 units off the floor)
  std::string angles;    // "pitch yaw 0", five decimals
  std::string weapon;    // game weapon name, e.g. "smokegrenade"
  std::string strength;  // "full", "medium" or "light"
  bool jump = false;
  bool crouch = false;
};

struct CatalogFolders {
  std::string local_maps;  // official and cs2util catalogs; empty: none installed
  std::string web_dir;     // the community catalog lives in its "practice" folder
};

// The plan for line-up `id` of `map` from catalog `source` ("official",
// "community" or "cs2util"). Refusals (400/404) for bad requests, missing
// catalogs or entries, and line-ups the game cannot reproduce by itself; a
// catalog that does not decode is an internal error.
Result<ThrowPlan> LookupPracticeThrow(const CatalogFolders& folders, const std::string& map,
                                      const std::string& source, const std::string& id);

// The game weapon thrown for a grenade kind ("smoke" -> "smokegrenade"), or ""
// for an unknown kind.
std::string WeaponForKind(const std::string& kind);

}  // namespace korvane::app::practice
