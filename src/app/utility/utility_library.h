// The utility library: every grenade the signed-in player's own parsed demos
// recorded, listed by map, kind and side, and the player's flag and hide marks
// on library items. Every route is authenticated and acts for its owner only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

class Server;
class Router;

inline constexpr const char* kMsgBadThrowFilter = "地图、道具或阵营筛选无效";
inline constexpr const char* kMsgBadThrowOffset = "投掷列表页码无效";
inline constexpr const char* kMsgBadUtilityItem = "教学编号无效";

// Throws per page of GET /api/utility/throws.
inline constexpr int kThrowsPerPage = 80;

// The grenade weapons a `kind` filter stands for ("fire" is both fire
// grenades, empty is all six); empty when the kind is unknown.
std::vector<std::string> ThrowWeapons(std::string_view kind);

// ^[a-z0-9][a-z0-9_]{1,63}$
bool ValidPracticeMapName(std::string_view map);
// A library item key: a source prefix, a colon and an identifier.
bool ValidUtilityItemKey(std::string_view key);

// GET /api/utility/throws, GET and PUT /api/utility/preferences.
void RegisterUtilityRoutes(Server& s, Router& r);

}  // namespace korvane::app
