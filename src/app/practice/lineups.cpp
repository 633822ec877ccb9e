#include "app/practice/lineups.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/http/request_frame.h"
#include "app/utility/utility_library.h"

namespace korvane::app::practice {

namespace {

constexpr size_t kCatalogLimit = 4194304;

constexpr const char* kMsgNoAim = "该来源没有实机投掷所需的瞄准参数";
constexpr const char* kMsgBadPose = "点位缺少有效的站位或瞄准参数";
constexpr const char* kMsgUnknownKind = "该道具没有已知的实机出手方式";
constexpr const char* kMsgCs2utilExtra = "这条点位需要额外的移动、出手或环境条件，请按来源说明练习";
constexpr const char* kMsgMoving = "这个点位需要移动出手，请按点位说明在游戏内练习";

// One catalog entry as read; absent values stay empty.
struct Entry {
  std::string id, map, kind, setup, aim_note, strength, movement;
  std::optional<double> x, y, z, pitch, yaw;
  bool stand = false;
  bool jump = false;
  bool native = false;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Catalog keys are matched without regard to case; an exact spelling wins.
const nlohmann::json* Field(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(name);
  if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
  std::string want = Lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == want) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

Status Mistyped(const char* name) { return Status::Corruption(std::string("line-up catalog: bad field ") + name); }

Status ReadString(const nlohmann::json& obj, const char* name, std::string* out) {
  const nlohmann::json* v = Field(obj, name);
  if (!v) return Status::OK();
  if (!v->is_string()) return Mistyped(name);
  *out = v->get<std::string>();
  return Status::OK();
}

Status ReadNumber(const nlohmann::json& obj, const char* name, std::optional<double>* out) {
  const nlohmann::json* v = Field(obj, name);
  if (!v) return Status::OK();
  if (!v->is_number()) return Mistyped(name);
  *out = v->get<double>();
  return Status::OK();
}

Status ReadBool(const nlohmann::json& obj, const char* name, bool* out) {
  const nlohmann::json* v = Field(obj, name);
  if (!v) return Status::OK();
  if (!v->is_boolean()) return Mistyped(name);
  *out = v->get<bool>();
  return Status::OK();
}

Status ReadEntry(const nlohmann::json& obj, Entry* e) {
  if (!obj.is_object()) return Status::Corruption("line-up catalog: entry is not an object");
  for (auto [name, out] : {std::pair{"ID", &e->id}, {"Map", &e->map}, {"Kind", &e->kind}, {"Setup", &e->setup},
                           {"AimNote", &e->aim_note}, {"Strength", &e->strength}, {"Movement", &e->movement}}) {
    if (Status st = ReadString(obj, name, out); !st.ok()) return st;
  }
  for (auto [name, out] : {std::pair{"Pitch", &e->pitch}, {"Yaw", &e->yaw}}) {
    if (Status st = ReadNumber(obj, name, out); !st.ok()) return st;
  }
  for (auto [name, out] : {std::pair{"Jump", &e->jump}, {"Native", &e->native}}) {
    if (Status st = ReadBool(obj, name, out); !st.ok()) return st;
  }
  if (const nlohmann::json* stand = Field(obj, "Stand")) {
    if (!stand->is_object()) return Mistyped("Stand");
    e->stand = true;
    for (auto [name, out] : {std::pair{"X", &e->x}, {"Y", &e->y}, {"Z", &e->z}}) {
      if (Status st = ReadNumber(*stand, name, out); !st.ok()) return st;
    }
  }
  return Status::OK();
}

std::string CatalogPath(const CatalogFolders& folders, const std::string& map, const std::string& source) {
  if (source == "community") return folders.web_dir + "/practice/community-lineups.json";
  if (folders.local_maps.empty()) return {};
  if (source == "official") return folders.local_maps + "/official-lineups.json";
  return folders.local_maps + "/cs2util-lineups-" + map + ".json";
}

// The first entry of the catalog for (map, id); NotFound when the catalog or
// the entry is missing.
Result<Entry> FindEntry(const std::string& path, const std::string& map, const std::string& id) {
  if (path.empty()) return Status::NotFound("no line-up catalog folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::NotFound("line-up catalog missing: " + path);
  std::string text(kCatalogLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Status::Corruption("line-up catalog does not decode: " + path);
  const nlohmann::json* list = Field(doc, "Lineups");
  if (list && !list->is_array()) return Status::Corruption("line-up catalog: Lineups is not a list");
  if (!list) return Status::NotFound("line-up not in catalog");
  // The whole catalog must decode, as a malformed entry anywhere means the
  // file is damaged; the first matching entry wins.
  std::optional<Entry> found;
  for (const auto& item : *list) {
    Entry e;
    if (Status st = ReadEntry(item, &e); !st.ok()) return st;
    if (!found && e.map == map && e.id == id) found = std::move(e);
  }
  if (!found) return Status::NotFound("line-up not in catalog");
  return std::move(*found);
}

bool Matches(const std::string& text, const RE2& re) { return RE2::PartialMatch(text, re); }

std::string Fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

}  // namespace

std::string WeaponForKind(const std::string& kind) {
  static const std::pair<const char*, const char*> kWeapons[] = {
      {"smoke", "smokegrenade"}, {"flash", "flashbang"},   {"hegrenade", "hegrenade"},
      {"molotov", "molotov"},    {"incendiary", "incgrenade"}, {"decoy", "decoy"}};
  for (auto [k, w] : kWeapons) {
    if (kind == k) return w;
  }
  return {};
}

Result<ThrowPlan> LookupPracticeThrow(const CatalogFolders& folders, const std::string& map,
                                      const std::string& source, const std::string& id) {
  if (!ValidPracticeMapName(map) || id.empty() || id.size() > 128) return ApiError(400, kMsgBadLineup);
  if (source != "official" && source != "community" && source != "cs2util") return ApiError(400, kMsgNoAim);

  auto entry = FindEntry(CatalogPath(folders, map, source), map, id);
  if (!entry.ok()) return entry.status().IsNotFound() ? ApiError(404, kMsgNotFoundRecord) : entry.status();
  const Entry& e = *entry;

  if (!e.stand || !e.x || !e.y || !e.z || !e.pitch || !e.yaw || std::fabs(*e.pitch) > 89 ||
      std::fabs(*e.yaw) > 360 || std::fabs(*e.x) > 30000 || std::fabs(*e.y) > 30000 || std::fabs(*e.z) > 30000) {
    return ApiError(400, kMsgBadPose);
  }
  ThrowPlan plan;
  plan.weapon = WeaponForKind(e.kind);
  if (plan.weapon.empty()) return ApiError(400, kMsgUnknownKind);

  if (source == "cs2util") {
    bool movement_ok = e.movement == "standing" || e.movement == "crouching";
    bool strength_ok = e.strength == "full" || e.strength == "medium" || e.strength == "light";
    if (!e.native || !movement_ok || !strength_ok) return ApiError(400, kMsgCs2utilExtra);
    plan.strength = e.strength;
    plan.jump = e.jump;
    plan.crouch = e.movement == "crouching";
  } else {
    // A "+" between the movement and the throw ("run + jump throw") is as
    // much a moving throw as a space or a dash.
    static const RE2 moving(
        R"re((?i)\b(run|running|walk|walking|strafe|strafing|step)\b[ +-]*(jump|throw|release|forward|left|right)|\b[wasd]\s*\+)re");
    static const RE2 crouch(R"re((?i)\b(crouch|crouched|crouching|duck)\b)re");
    std::string d = Lower(e.setup + " " + e.aim_note);
    if (Matches(d, moving)) return ApiError(400, kMsgMoving);
    plan.jump = e.jump || d.find("jump throw") != std::string::npos;
    plan.crouch = Matches(d, crouch);
    std::replace(d.begin(), d.end(), '-', ' ');
    auto has = [&d](const char* s) { return d.find(s) != std::string::npos; };
    if (has("middle click") || has("both mouse") || has("both click") || has("left and right")) {
      plan.strength = "medium";
    } else if (has("right click")) {
      plan.strength = "light";
    } else {
      plan.strength = "full";
    }
  }
  plan.position = Fixed(*e.x) + " " + Fixed(*e.y) + " " + Fixed(*e.z + 2);
  plan.angles = Fixed(*e.pitch) + " " + Fixed(*e.yaw) + " 0";
  return plan;
}

}  // namespace korvane::app::practice
