// Names the parse gives to players, sides and weapons, shared by the parse
// and the per-player detail readers.
//
//   PlayerId: decimal SteamID64, or "bot-" and the user id when the player
//             has none; empty for an absent player.
//   Side:     team 2 → "T", 3 → "CT", anything else → empty.
//   WeaponName: "c4", "knife", "decoy", "molotov", "incendiary", "flash",
//             "smoke", "hegrenade", or the parser's display name in lower
//             case; empty for no item or an unknown type.
//   Items:    every item a player carries, by name: primary weapons, pistols,
//             grenades, then knife, bomb and other gear (by type within
//             each), duplicates kept; empty without a pawn.
//   Inventory: the grenades a player carries (types 501 to 600), by name,
//             sorted, duplicates kept; empty without a pawn.
// Pure functions; thread-safe on a game state no one is changing.
#pragma once

#include <string>
#include <vector>

#include "game/equipment.h"
#include "game/player.h"

namespace korvane::replay {

std::string PlayerId(const game::Player* p);
std::string SideOfTeam(int team);
std::string Side(const game::Player* p);
std::string WeaponName(game::EquipmentType type);
std::string WeaponName(const game::Equipment* e);
std::vector<std::string> Inventory(const game::Player* p);
// The same for a list of item types.
std::vector<std::string> Inventory(const std::vector<game::EquipmentType>& items);
std::vector<std::string> Items(const game::Player* p);
std::vector<std::string> Items(std::vector<game::EquipmentType> items);

}  // namespace korvane::replay
