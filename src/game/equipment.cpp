#include "game/equipment.h"

#include <array>
#include <string>

namespace korvane::game {
namespace {

using T = EquipmentType;

// One row per type: display name, the game's console name, the item
// definition index (0 when the type has none) and the server class.
struct Row {
  T type;
  std::string_view name;
  std::string_view console;
  uint32_t item;
  std::string_view cls;
};

constexpr std::array kRows = {
    Row{T::kP2000, "P2000", "hkp2000", 32, "CWeaponHKP2000"},
    Row{T::kGlock, "Glock-18", "glock", 4, "CWeaponGlock"},
    Row{T::kP250, "P250", "p250", 36, "CWeaponP250"},
    Row{T::kDeagle, "Desert Eagle", "deagle", 1, "CDEagle"},
    Row{T::kFiveSeven, "Five-SeveN", "fiveseven", 3, "CWeaponFiveSeven"},
    Row{T::kDualBerettas, "Dual Berettas", "elite", 2, "CWeaponElite"},
    Row{T::kTec9, "Tec-9", "tec9", 30, "CWeaponTec9"},
    Row{T::kCZ75, "CZ75-Auto", "cz75a", 63, "CWeaponCZ75a"},
    Row{T::kUSP, "USP-S", "usp_silencer", 61, "CWeaponUSPSilencer"},
    Row{T::kRevolver, "R8 Revolver", "revolver", 64, "CWeaponRevolver"},
    Row{T::kMP7, "MP7", "mp7", 33, "CWeaponMP7"},
    Row{T::kMP9, "MP9", "mp9", 34, "CWeaponMP9"},
    Row{T::kBizon, "PP-Bizon", "bizon", 26, "CWeaponBizon"},
    Row{T::kMac10, "MAC-10", "mac10", 17, "CWeaponMAC10"},
    Row{T::kUMP, "UMP-45", "ump45", 24, "CWeaponUMP45"},
    Row{T::kP90, "P90", "p90", 19, "CWeaponP90"},
    Row{T::kMP5, "MP5-SD", "mp5sd", 23, "CWeaponMP5SD"},
    Row{T::kSawedOff, "Sawed-Off", "sawedoff", 29, "CWeaponSawedoff"},
    Row{T::kNova, "Nova", "nova", 35, "CWeaponNOVA"},
    Row{T::kMag7, "MAG-7", "mag7", 27, "CWeaponMag7"},
    Row{T::kXM1014, "XM1014", "xm1014", 25, "CWeaponXM1014"},
    Row{T::kM249, "M249", "m249", 14, "CWeaponM249"},
    Row{T::kNegev, "Negev", "negev", 28, "CWeaponNegev"},
    Row{T::kGalil, "Galil AR", "galilar", 13, "CWeaponGalilAR"},
    Row{T::kFamas, "FAMAS", "famas", 10, "CWeaponFamas"},
    Row{T::kAK47, "AK-47", "ak47", 7, "CAK47"},
    Row{T::kM4A4, "M4A4", "m4a1", 16, "CWeaponM4A1"},
    Row{T::kM4A1, "M4A1-S", "m4a1_silencer", 60, "CWeaponM4A1Silencer"},
    Row{T::kSSG08, "SSG 08", "ssg08", 40, "CWeaponSSG08"},
    Row{T::kSG553, "SG 553", "sg556", 39, "CWeaponSG556"},
    Row{T::kAUG, "AUG", "aug", 8, "CWeaponAug"},
    Row{T::kAWP, "AWP", "awp", 9, "CWeaponAWP"},
    Row{T::kScar20, "SCAR-20", "scar20", 38, "CWeaponSCAR20"},
    Row{T::kG3SG1, "G3SG1", "g3sg1", 11, "CWeaponG3SG1"},
    Row{T::kZeus, "Zeus x27", "taser", 31, "CWeaponTaser"},
    Row{T::kKevlar, "Kevlar Vest", "item_kevlar", 50, ""},
    Row{T::kHelmet, "Kevlar + Helmet", "item_assaultsuit", 51, ""},
    Row{T::kBomb, "C4 Explosive", "c4", 49, "CC4"},
    Row{T::kKnife, "Knife", "knife", 42, "CKnife"},
    Row{T::kDefuseKit, "Defuse Kit", "item_defuser", 55, ""},
    Row{T::kWorld, "World", "world", 0, ""},
    Row{T::kZoneRepulsor, "Zone Repulsor", "zone_repulsor", 20, ""},
    Row{T::kShield, "Riot Shield", "shield", 37, ""},
    Row{T::kHeavyAssaultSuit, "Heavy Assault Suit", "item_heavyassaultsuit", 52, ""},
    Row{T::kNightVision, "Night Vision Goggles", "item_nvg", 54, ""},
    Row{T::kHealthShot, "Medi-Shot", "healthshot", 57, "CItem_Healthshot"},
    Row{T::kTacticalAwareness, "Tactical Awareness Grenade", "tagrenade", 68, ""},
    Row{T::kFists, "Bare Hands", "fists", 69, ""},
    Row{T::kBreachCharge, "Breach Charge", "breachcharge", 70, ""},
    Row{T::kTablet, "Tablet", "tablet", 72, ""},
    Row{T::kAxe, "Axe", "axe", 75, ""},
    Row{T::kHammer, "Hammer", "hammer", 76, ""},
    Row{T::kWrench, "Wrench", "spanner", 78, ""},
    Row{T::kSnowball, "Snowball", "snowball", 84, ""},
    Row{T::kBumpMine, "Bump Mine", "bumpmine", 85, ""},
    Row{T::kDecoy, "Decoy Grenade", "decoy", 47, "CDecoyGrenade"},
    Row{T::kMolotov, "Molotov", "molotov", 46, "CMolotovGrenade"},
    Row{T::kIncendiary, "Incendiary Grenade", "incgrenade", 48, "CIncendiaryGrenade"},
    Row{T::kFlash, "Flashbang", "flashbang", 43, "CFlashbang"},
    Row{T::kSmoke, "Smoke Grenade", "smokegrenade", 45, "CSmokeGrenade"},
    Row{T::kHE, "High Explosive Grenade", "hegrenade", 44, "CHEGrenade"},
};

// Other console names the game uses in events: projectiles and their
// effects name the grenade, the planted bomb names the bomb.
struct Alias {
  std::string_view console;
  T type;
};
constexpr std::array kAliases = {
    Alias{"inferno", T::kIncendiary},          Alias{"molotov_projectile", T::kMolotov},
    Alias{"incgrenade_projectile", T::kIncendiary}, Alias{"hegrenade_projectile", T::kHE},
    Alias{"flashbang_projectile", T::kFlash},  Alias{"smokegrenade_projectile", T::kSmoke},
    Alias{"decoy_projectile", T::kDecoy},      Alias{"planted_c4", T::kBomb},
    Alias{"usp_silencer_off", T::kUSP},        Alias{"m4a1_silencer_off", T::kM4A1},
    Alias{"item_cutters", T::kDefuseKit},      Alias{"melee", T::kKnife},
};

const Row* ByType(T type) {
  for (const Row& r : kRows) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

}  // namespace

std::string_view EquipmentName(EquipmentType type) {
  const Row* r = ByType(type);
  return r ? r->name : std::string_view();
}

bool IsGrenade(EquipmentType type) {
  int32_t t = static_cast<int32_t>(type);
  return t > 500 && t <= 600;
}

EquipmentType EquipmentFromItemIndex(uint32_t item_index) {
  // Knives: the default ones (41 golden, 42 CT, 59 T, 80 ghost) and every
  // skin knife, which the game numbers from 500.
  if (item_index == 41 || item_index == 42 || item_index == 59 || item_index == 74 || item_index == 80 ||
      (item_index >= 500 && item_index < 600)) {
    return T::kKnife;
  }
  if (item_index == 0) return T::kUnknown;
  for (const Row& r : kRows) {
    if (r.item == item_index) return r.type;
  }
  return T::kUnknown;
}

EquipmentType EquipmentFromItemName(std::string_view name) {
  if (name.starts_with("weapon_")) name.remove_prefix(7);
  if (name.empty()) return T::kUnknown;
  for (const Row& r : kRows) {
    if (r.console == name) return r.type;
  }
  for (const Alias& a : kAliases) {
    if (a.console == name) return a.type;
  }
  // Skin knives keep their own names: knife_karambit, bayonet, ...
  if (name.starts_with("knife") || name.find("bayonet") != std::string_view::npos) return T::kKnife;
  return T::kUnknown;
}

EquipmentType EquipmentFromClassName(std::string_view class_name) {
  if (class_name.empty()) return T::kUnknown;
  for (const Row& r : kRows) {
    if (r.cls == class_name) return r.type;
  }
  if (class_name.starts_with("CKnife")) return T::kKnife;
  return T::kUnknown;
}

bool IsEquipmentClass(std::string_view class_name) {
  return class_name.starts_with("CWeapon") || class_name.starts_with("CKnife") ||
         EquipmentFromClassName(class_name) != T::kUnknown;
}

}  // namespace korvane::game
