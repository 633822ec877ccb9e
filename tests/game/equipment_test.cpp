// The equipment table: numeric types, the names analysis compares in lower
// case, and the three ways the game names an item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "game/equipment.h"

namespace korvane::game {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

TEST(GameEquipment, EveryWayOfNamingAnItemGivesItsTypeAndName) {
  struct Case {
    uint32_t item;
    const char* console;
    const char* cls;
    int32_t type;
    const char* lower_name;
  };
  const Case cases[] = {
      {7, "weapon_ak47", "CAK47", 303, "ak-47"},
      {16, "m4a1", "CWeaponM4A1", 304, "m4a4"},
      {60, "m4a1_silencer", "CWeaponM4A1Silencer", 305, "m4a1-s"},
      {10, "famas", "CWeaponFamas", 302, "famas"},
      {13, "galilar", "CWeaponGalilAR", 301, "galil ar"},
      {8, "aug", "CWeaponAug", 308, "aug"},
      {39, "sg556", "CWeaponSG556", 307, "sg 553"},
      {1, "deagle", "CDEagle", 4, "desert eagle"},
      {9, "awp", "CWeaponAWP", 309, "awp"},
      {40, "ssg08", "CWeaponSSG08", 306, "ssg 08"},
      {38, "scar20", "CWeaponSCAR20", 310, "scar-20"},
      {11, "g3sg1", "CWeaponG3SG1", 311, "g3sg1"},
      {25, "xm1014", "CWeaponXM1014", 204, "xm1014"},
      {35, "nova", "CWeaponNOVA", 202, "nova"},
      {27, "mag7", "CWeaponMag7", 203, "mag-7"},
      {29, "sawedoff", "CWeaponSawedoff", 201, "sawed-off"},
      {32, "hkp2000", "CWeaponHKP2000", 1, "p2000"},
      {61, "usp_silencer", "CWeaponUSPSilencer", 9, "usp-s"},
      {4, "glock", "CWeaponGlock", 2, "glock-18"},
      {49, "c4", "CC4", 404, "c4 explosive"},
      {42, "knife", "CKnife", 405, "knife"},
      {47, "decoy", "CDecoyGrenade", 501, "decoy grenade"},
      {46, "molotov", "CMolotovGrenade", 502, "molotov"},
      {48, "incgrenade", "CIncendiaryGrenade", 503, "incendiary grenade"},
      {43, "flashbang", "CFlashbang", 504, "flashbang"},
      {45, "smokegrenade", "CSmokeGrenade", 505, "smoke grenade"},
      {44, "hegrenade", "CHEGrenade", 506, "high explosive grenade"},
      {31, "taser", "CWeaponTaser", 401, "zeus x27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    EquipmentType t = static_cast<EquipmentType>(c.type);
    EXPECT_EQ(EquipmentFromItemIndex(c.item), t);
    EXPECT_EQ(EquipmentFromItemName(c.console), t);
    EXPECT_EQ(EquipmentFromClassName(c.cls), t);
    EXPECT_TRUE(IsEquipmentClass(c.cls));
    EXPECT_EQ(Lower(EquipmentName(t)), c.lower_name);
    EXPECT_EQ(IsGrenade(t), c.type > 500 && c.type <= 600);
  }
}

TEST(GameEquipment, KnivesUnknownItemsAndNonItems) {
  for (uint32_t knife : {41u, 42u, 59u, 500u, 507u, 526u}) {
    EXPECT_EQ(EquipmentFromItemIndex(knife), EquipmentType::kKnife) << knife;
  }
  for (const char* knife : {"knife_t", "weapon_knife_karambit", "bayonet", "weapon_knife"}) {
    EXPECT_EQ(EquipmentFromItemName(knife), EquipmentType::kKnife) << knife;
  }
  EXPECT_EQ(EquipmentFromItemName("inferno"), EquipmentType::kIncendiary);
  EXPECT_EQ(EquipmentFromItemName("planted_c4"), EquipmentType::kBomb);
  EXPECT_EQ(EquipmentFromItemIndex(0), EquipmentType::kUnknown);
  EXPECT_EQ(EquipmentFromItemIndex(9999), EquipmentType::kUnknown);
  EXPECT_EQ(EquipmentFromItemName(""), EquipmentType::kUnknown);
  EXPECT_EQ(EquipmentFromItemName("weapon_"), EquipmentType::kUnknown);
  EXPECT_EQ(EquipmentFromItemName("no_such_gun"), EquipmentType::kUnknown);
  EXPECT_EQ(EquipmentName(EquipmentType::kUnknown), "");
  EXPECT_EQ(EquipmentName(static_cast<EquipmentType>(12345)), "");
  for (const char* cls : {"CCSPlayerPawn", "CCSPlayerController", "CSmokeGrenadeProjectile", "CInferno", "CPlantedC4",
                          "CBasePlayerWeapon"}) {
    EXPECT_FALSE(IsEquipmentClass(cls)) << cls;
  }
  EXPECT_TRUE(IsGrenade(static_cast<EquipmentType>(501)));
  EXPECT_TRUE(IsGrenade(static_cast<EquipmentType>(600)));
  EXPECT_FALSE(IsGrenade(static_cast<EquipmentType>(500)));
  EXPECT_FALSE(IsGrenade(static_cast<EquipmentType>(601)));
}

}  // namespace
}  // namespace korvane::game
