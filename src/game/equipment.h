// Equipment: what a player can carry or throw, by numeric type, with the
// display name each type is shown under.
//
// Types are grouped by hundreds: 1–99 pistols, 101–199 SMGs, 201–299 heavy
// weapons, 301–399 rifles, 401–499 gear (404 the bomb, 405 knives), 501–600
// grenades. The game itself names items three ways — by item definition
// index ("m_iItemDefinitionIndex"), by console name ("ak47", "weapon_ak47")
// and by server class ("CAK47") — and each lookup below maps one of them to a
// type. Unknown inputs give kUnknown, whose display name is empty.
// The tables are immutable; everything here is safe to share between threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::demo {
class Entity;
}  // namespace korvane::demo

namespace korvane::game {

enum class EquipmentType : int32_t {
  kUnknown = 0,
  // Pistols.
  kP2000 = 1, kGlock = 2, kP250 = 3, kDeagle = 4, kFiveSeven = 5, kDualBerettas = 6, kTec9 = 7, kCZ75 = 8,
  kUSP = 9, kRevolver = 10,
  // SMGs.
  kMP7 = 101, kMP9 = 102, kBizon = 103, kMac10 = 104, kUMP = 105, kP90 = 106, kMP5 = 107,
  // Heavy.
  kSawedOff = 201, kNova = 202, kMag7 = 203, kXM1014 = 204, kM249 = 205, kNegev = 206,
  // Rifles.
  kGalil = 301, kFamas = 302, kAK47 = 303, kM4A4 = 304, kM4A1 = 305, kSSG08 = 306, kSG553 = 307, kAUG = 308,
  kAWP = 309, kScar20 = 310, kG3SG1 = 311,
  // Gear.
  kZeus = 401, kKevlar = 402, kHelmet = 403, kBomb = 404, kKnife = 405, kDefuseKit = 406, kWorld = 407,
  kZoneRepulsor = 408, kShield = 409, kHeavyAssaultSuit = 410, kNightVision = 411, kHealthShot = 412,
  kTacticalAwareness = 413, kFists = 414, kBreachCharge = 415, kTablet = 416, kAxe = 417, kHammer = 418,
  kWrench = 419, kSnowball = 420, kBumpMine = 421,
  // Grenades.
  kDecoy = 501, kMolotov = 502, kIncendiary = 503, kFlash = 504, kSmoke = 505, kHE = 506,
};

// The display name ("AK-47", "M4A1-S", "C4 Explosive", "Smoke Grenade"); empty
// for kUnknown and for numbers that are no type.
std::string_view EquipmentName(EquipmentType type);

// True for the grenade types (501 to 600).
bool IsGrenade(EquipmentType type);

// Type of an item definition index (7 → kAK47, 49 → kBomb, any knife → kKnife).
EquipmentType EquipmentFromItemIndex(uint32_t item_index);
// Type of a console name with or without the "weapon_" prefix ("ak47",
// "weapon_m4a1_silencer", "knife_t", "incgrenade"), as game events name the
// weapon of a shot, a hit or a kill.
EquipmentType EquipmentFromItemName(std::string_view name);
// Type of a weapon or grenade server class ("CAK47", "CWeaponHKP2000" →
// kP2000, "CMolotovGrenade"). Classes shared by two items give the more common.
EquipmentType EquipmentFromClassName(std::string_view class_name);
// True when entities of the class are carried items (weapons, knives,
// grenades, the bomb, health shots).
bool IsEquipmentClass(std::string_view class_name);

// One item in the game: its type and, while it exists, its entity. Owned by
// the GameState; pointers stay valid until the entity is deleted (after the
// delete has been reported). A projectile's weapon has no entity.
struct Equipment {
  EquipmentType type = EquipmentType::kUnknown;
  const demo::Entity* entity = nullptr;

  std::string_view name() const { return EquipmentName(type); }
};

}  // namespace korvane::game
