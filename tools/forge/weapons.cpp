#include "weapons.h"

#include <string_view>

namespace korvane::forge {
namespace {

// Item definition indexes as the game's item schema numbers them.
constexpr WeaponInfo kWeapons[] = {
    {"deagle", "CDEagle", 1, nullptr},
    {"elite", "CWeaponElite", 2, nullptr},
    {"fiveseven", "CWeaponFiveSeven", 3, nullptr},
    {"glock", "CWeaponGlock", 4, nullptr},
    {"ak47", "CAK47", 7, nullptr},
    {"aug", "CWeaponAug", 8, nullptr},
    {"awp", "CWeaponAWP", 9, nullptr},
    {"famas", "CWeaponFamas", 10, nullptr},
    {"g3sg1", "CWeaponG3SG1", 11, nullptr},
    {"galilar", "CWeaponGalilAR", 13, nullptr},
    {"m249", "CWeaponM249", 14, nullptr},
    {"m4a1", "CWeaponM4A1", 16, nullptr},
    {"mac10", "CWeaponMAC10", 17, nullptr},
    {"p90", "CWeaponP90", 19, nullptr},
    {"mp5sd", "CWeaponMP5SD", 23, nullptr},
    {"ump45", "CWeaponUMP45", 24, nullptr},
    {"xm1014", "CWeaponXM1014", 25, nullptr},
    {"bizon", "CWeaponBizon", 26, nullptr},
    {"mag7", "CWeaponMag7", 27, nullptr},
    {"negev", "CWeaponNegev", 28, nullptr},
    {"sawedoff", "CWeaponSawedoff", 29, nullptr},
    {"tec9", "CWeaponTec9", 30, nullptr},
    {"hkp2000", "CWeaponHKP2000", 32, nullptr},
    {"mp7", "CWeaponMP7", 33, nullptr},
    {"mp9", "CWeaponMP9", 34, nullptr},
    {"nova", "CWeaponNOVA", 35, nullptr},
    {"p250", "CWeaponP250", 36, nullptr},
    {"scar20", "CWeaponSCAR20", 38, nullptr},
    {"sg556", "CWeaponSG556", 39, nullptr},
    {"ssg08", "CWeaponSSG08", 40, nullptr},
    {"knife", "CKnife", 42, nullptr},
    {"flashbang", "CFlashbang", 43, "CFlashbangProjectile"},
    {"hegrenade", "CHEGrenade", 44, "CHEGrenadeProjectile"},
    {"smokegrenade", "CSmokeGrenade", 45, "CSmokeGrenadeProjectile"},
    {"molotov", "CMolotovGrenade", 46, "CMolotovProjectile"},
    {"decoy", "CDecoyGrenade", 47, "CDecoyProjectile"},
    {"incgrenade", "CIncendiaryGrenade", 48, "CMolotovProjectile"},
    {"c4", "CC4", 49, nullptr},
    {"knife_t", "CKnife", 59, nullptr},
    {"m4a1_silencer", "CWeaponM4A1Silencer", 60, nullptr},
    {"usp_silencer", "CWeaponUSPSilencer", 61, nullptr},
    {"cz75a", "CWeaponCZ75a", 63, nullptr},
    {"revolver", "CWeaponRevolver", 64, nullptr},
};

}  // namespace

const WeaponInfo* FindWeapon(const std::string& name) {
  std::string_view n = name;
  if (n.substr(0, 7) == "weapon_") n.remove_prefix(7);
  // Grenade short names the scripts may use.
  if (n == "smoke") n = "smokegrenade";
  if (n == "he") n = "hegrenade";
  if (n == "flash") n = "flashbang";
  if (n == "incendiary") n = "incgrenade";
  for (const WeaponInfo& w : kWeapons) {
    if (n == w.name) return &w;
  }
  return nullptr;
}

}  // namespace korvane::forge
