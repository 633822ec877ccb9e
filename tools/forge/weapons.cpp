#include "weapons.h"

#include <string_view>

namespace korvane::forge {
namespace {

// Item definition indexes as the game's item schema numbers them; clip and
// reserve sizes, prices and kill rewards as competitive play has them.
constexpr WeaponInfo kWeapons[] = {
    {"deagle", "CDEagle", 1, nullptr, 7, 35, 700, 300},
    {"elite", "CWeaponElite", 2, nullptr, 30, 120, 300, 300},
    {"fiveseven", "CWeaponFiveSeven", 3, nullptr, 20, 100, 500, 300},
    {"glock", "CWeaponGlock", 4, nullptr, 20, 120, 200, 300},
    {"ak47", "CAK47", 7, nullptr, 30, 90, 2700, 300},
    {"aug", "CWeaponAug", 8, nullptr, 30, 90, 3300, 300},
    {"awp", "CWeaponAWP", 9, nullptr, 5, 30, 4750, 100},
    {"famas", "CWeaponFamas", 10, nullptr, 25, 90, 2050, 300},
    {"g3sg1", "CWeaponG3SG1", 11, nullptr, 20, 90, 5000, 300},
    {"galilar", "CWeaponGalilAR", 13, nullptr, 35, 90, 1800, 300},
    {"m249", "CWeaponM249", 14, nullptr, 100, 200, 5200, 300},
    {"m4a1", "CWeaponM4A1", 16, nullptr, 30, 90, 3100, 300},
    {"mac10", "CWeaponMAC10", 17, nullptr, 30, 100, 1050, 600},
    {"p90", "CWeaponP90", 19, nullptr, 50, 100, 2350, 300},
    {"mp5sd", "CWeaponMP5SD", 23, nullptr, 30, 120, 1500, 600},
    {"ump45", "CWeaponUMP45", 24, nullptr, 25, 100, 1200, 600},
    {"xm1014", "CWeaponXM1014", 25, nullptr, 7, 32, 2000, 900},
    {"bizon", "CWeaponBizon", 26, nullptr, 64, 120, 1400, 600},
    {"mag7", "CWeaponMag7", 27, nullptr, 5, 32, 1300, 900},
    {"negev", "CWeaponNegev", 28, nullptr, 150, 300, 1700, 300},
    {"sawedoff", "CWeaponSawedoff", 29, nullptr, 7, 32, 1100, 900},
    {"tec9", "CWeaponTec9", 30, nullptr, 18, 90, 500, 300},
    {"hkp2000", "CWeaponHKP2000", 32, nullptr, 13, 52, 200, 300},
    {"mp7", "CWeaponMP7", 33, nullptr, 30, 120, 1500, 600},
    {"mp9", "CWeaponMP9", 34, nullptr, 30, 120, 1250, 600},
    {"nova", "CWeaponNOVA", 35, nullptr, 8, 32, 1050, 900},
    {"p250", "CWeaponP250", 36, nullptr, 13, 26, 300, 300},
    {"scar20", "CWeaponSCAR20", 38, nullptr, 20, 90, 5000, 300},
    {"sg556", "CWeaponSG556", 39, nullptr, 30, 90, 3000, 300},
    {"ssg08", "CWeaponSSG08", 40, nullptr, 10, 90, 1700, 300},
    {"knife", "CKnife", 42, nullptr, 0, 0, 0, 1500},
    {"flashbang", "CFlashbang", 43, "CFlashbangProjectile", 0, 0, 200, 300},
    {"hegrenade", "CHEGrenade", 44, "CHEGrenadeProjectile", 0, 0, 300, 300},
    {"smokegrenade", "CSmokeGrenade", 45, "CSmokeGrenadeProjectile", 0, 0, 300, 300},
    {"molotov", "CMolotovGrenade", 46, "CMolotovProjectile", 0, 0, 400, 300},
    {"decoy", "CDecoyGrenade", 47, "CDecoyProjectile", 0, 0, 50, 300},
    {"incgrenade", "CIncendiaryGrenade", 48, "CMolotovProjectile", 0, 0, 500, 300},
    {"c4", "CC4", 49, nullptr, 0, 0, 0, 0},
    {"knife_t", "CKnife", 59, nullptr, 0, 0, 0, 1500},
    {"m4a1_silencer", "CWeaponM4A1Silencer", 60, nullptr, 20, 80, 2900, 300},
    {"usp_silencer", "CWeaponUSPSilencer", 61, nullptr, 12, 24, 200, 300},
    {"cz75a", "CWeaponCZ75a", 63, nullptr, 12, 24, 500, 100},
    {"revolver", "CWeaponRevolver", 64, nullptr, 8, 8, 600, 300},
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
