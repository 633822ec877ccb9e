/*
 * Turns players, teams and item types into the text stored in replay records. Events and frames
 * take ids, sides and weapon names from here, so both spell them alike. Null players and unknown
 * teams give empty text instead of an error. The two item lists share WeaponName but differ in
 * content and order.
 */
#include "replay/parse/names.h"

#include <algorithm>

namespace korvane::replay {

std::string PlayerId(const game::Player* p) {
  if (!p) return {};
  if (p->steam_id64() != 0) return std::to_string(p->steam_id64());
  // The prefix keeps user ids apart from the all-digit Steam ids.
  return "bot-" + std::to_string(p->user_id());
}

std::string SideOfTeam(int team) {
  if (team == game::kTeamTerrorists) return "T";
  if (team == game::kTeamCounterTerrorists) return "CT";
  return {};
}

std::string Side(const game::Player* p) { return p ? SideOfTeam(p->team()) : std::string(); }

std::string WeaponName(game::EquipmentType type) {
  switch (static_cast<int>(type)) {
    case 0: return {};
    case 404: return "c4";
    case 405: return "knife";
    case 501: return "decoy";
    case 502: return "molotov";
    case 503: return "incendiary";
    case 504: return "flash";
    case 505: return "smoke";
    case 506: return "hegrenade";
    default: break;
  }
  std::string name(game::EquipmentName(type));
  // Lowers ASCII letters only, whatever the locale.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string WeaponName(const game::Equipment* e) { return e ? WeaponName(e->type) : std::string(); }

std::vector<std::string> Inventory(const std::vector<game::EquipmentType>& items) {
  std::vector<std::string> out;
  for (game::EquipmentType t : items) {
    int type = static_cast<int>(t);
    // Integer division selects types 501 to 600: 501 gives 600 / 100 = 6, while 500 gives 5 and
    // 601 gives 7. Duplicates stay, so two flashes are listed twice.
    if ((type + 99) / 100 == 6) out.push_back(WeaponName(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Inventory(const game::Player* p) {
  std::vector<game::EquipmentType> items;
  if (!p || !p->pawn()) return {};
  for (const game::Equipment* e : p->inventory()) items.push_back(e->type);
  return Inventory(items);
}

namespace {

// Display order of the item groups: primary weapons, pistols, grenades, gear.
int ItemGroup(game::EquipmentType t) {
  int type = static_cast<int>(t);
  if (type >= 101 && type < 400) return 0;
  if (type >= 1 && type < 100) return 1;
  if ((type + 99) / 100 == 6) return 2;
  // Takes whatever the ranges above leave, such as 404 (c4) and 405 (knife).
  return 3;
}

}  // namespace

std::vector<std::string> Items(std::vector<game::EquipmentType> items) {
  // Sorts by group, then by type number: 405, 504, 301 becomes 301, 504, 405.
  std::stable_sort(items.begin(), items.end(), [](game::EquipmentType a, game::EquipmentType b) {
    int ga = ItemGroup(a), gb = ItemGroup(b);
    return ga != gb ? ga < gb : static_cast<int>(a) < static_cast<int>(b);
  });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (game::EquipmentType t : items) {
    std::string name = WeaponName(t);
    // Type 0 has no name and is left out.
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> Items(const game::Player* p) {
  if (!p || !p->pawn()) return {};
  std::vector<game::EquipmentType> items;
  for (const game::Equipment* e : p->inventory()) items.push_back(e->type);
  return Items(std::move(items));
}

}  // namespace korvane::replay
