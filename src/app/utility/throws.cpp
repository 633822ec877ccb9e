// GET /api/utility/throws: the owner's grenades on one map, a page at a time.
#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/utility/utility_library.h"
#include "platform/pg/pool.h"

namespace korvane::app {

namespace {

// The stored map name compared the way the filter names maps: slashes for
// backslashes, lower case, no folders, no map file extension.
constexpr const char* kThrowsSql = R"SQL(
SELECT e.data::text, d.id, d.name,
       coalesce((SELECT nullif(p->>'name', '')
                   FROM jsonb_array_elements(CASE WHEN jsonb_typeof(d.match->'players') = 'array'
                                                  THEN d.match->'players' ELSE '[]'::jsonb END)
                        WITH ORDINALITY AS x(p, i)
                  WHERE p->>'id' = e.data->>'actor' ORDER BY i LIMIT 1),
                e.data->>'actor', ''),
       coalesce((r.meta->>'start')::bigint, 0), coalesce((r.meta->>'end')::bigint, 0)
  FROM demos d
  JOIN replay_events e ON e.demo_id = d.id
  LEFT JOIN replay_rounds r ON r.demo_id = e.demo_id AND r.number = e.round
 WHERE d.owner = $1 AND NOT d.deleted AND d.status = 'ready' AND e.kind = 'grenade'
   AND regexp_replace(regexp_replace(lower(replace(coalesce(d.match->>'map', ''), E'\\', '/')), '^.*/', ''),
                      '\.(vmap|vmap_c|bsp)$', '') = $2
   AND e.data->>'weapon' IN (SELECT jsonb_array_elements_text($3::jsonb))
   AND ($4 = '' OR e.data->>'side' = $4)
 ORDER BY d.created_at DESC, d.id, e.ms,
          CASE WHEN e.id ~ '^[0-9]{1,18}$' THEN e.id::bigint END, e.id
 LIMIT $5 OFFSET $6
)SQL";

bool ParseOffset(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && *out >= 0 && text[0] != '+' && text[0] != '-';
}

Status ListThrows(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  std::string map = req.Query("map"), kind = req.Query("kind"), side = req.Query("side");
  std::vector<std::string> weapons = ThrowWeapons(kind);
  if (!ValidPracticeMapName(map) || weapons.empty() || !(side.empty() || side == "CT" || side == "T")) {
    return ApiError(400, kMsgBadThrowFilter);
  }
  int64_t offset = 0;
  if (req.HasQuery("offset") && !ParseOffset(req.Query("offset"), &offset)) return ApiError(400, kMsgBadThrowOffset);
  // An offset past any real library only asks the database for nothing.
  if (offset > std::numeric_limits<int32_t>::max()) offset = std::numeric_limits<int32_t>::max();

  auto rows = s.db->Query(req.context(), kThrowsSql,
                          {owner, map, nlohmann::json(weapons), side, int64_t{kThrowsPerPage + 1}, offset});
  if (!rows.ok()) return rows.status();
  nlohmann::ordered_json throws = nlohmann::ordered_json::array();
  int n = 0;
  for (const auto& row : *rows) {
    if (++n > kThrowsPerPage) break;
    auto item = nlohmann::ordered_json::parse(row.Text(0));
    item["demoId"] = row.Text(1);
    item["demoName"] = row.Text(2);
    item["playerName"] = row.Text(3);
    item["roundStart"] = row.Int64(4);
    item["roundEnd"] = row.Int64(5);
    throws.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["throws"] = std::move(throws);
  if (rows->size() > kThrowsPerPage) answer["next"] = offset + kThrowsPerPage;
  WriteJSON(w, 200, answer);
  return Status::OK();
}

}  // namespace

std::vector<std::string> ThrowWeapons(std::string_view kind) {
  if (kind.empty()) return {"smoke", "flash", "hegrenade", "molotov", "incendiary", "decoy"};
  if (kind == "fire") return {"molotov", "incendiary"};
  for (const char* w : {"smoke", "flash", "hegrenade", "molotov", "incendiary", "decoy"}) {
    if (kind == w) return {w};
  }
  return {};
}

bool ValidPracticeMapName(std::string_view map) {
  static const RE2 re("[a-z0-9][a-z0-9_]{1,63}");
  return RE2::FullMatch(re2::StringPiece(map.data(), map.size()), re);
}

bool ValidUtilityItemKey(std::string_view key) {
  static const RE2 re("(?:official|community|cs2util|pro|submission):[A-Za-z0-9_-]{1,128}");
  return RE2::FullMatch(re2::StringPiece(key.data(), key.size()), re);
}

void RegisterThrowRoutes(Server& s, Router& r) { HandleOwned(s, r, "GET /api/utility/throws", ListThrows); }

}  // namespace korvane::app
