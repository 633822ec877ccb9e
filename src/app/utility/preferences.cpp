// The owner's flag and hide marks on utility library items. A row exists only
// while at least one mark is set.
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/utility/utility_library.h"
#include "platform/pg/pool.h"

namespace korvane::app {

void RegisterThrowRoutes(Server& s, Router& r);

namespace {

Status ListPreferences(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto rows = s.db->Query(req.context(),
                          "SELECT item_key, flagged, hidden FROM utility_library_preferences WHERE owner = $1 "
                          "ORDER BY item_key",
                          {owner});
  if (!rows.ok()) return rows.status();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& row : *rows) {
    out[row.Text(0)] = nlohmann::ordered_json{{"flagged", row.Bool(1)}, {"hidden", row.Bool(2)}};
  }
  w.SetHeader("Cache-Control", "private, no-store");
  WriteJSON(w, 200, out);
  return Status::OK();
}

Status SavePreference(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  nlohmann::json body;
  Status st = Decode(req, &body, {{"key", JsonType::kString, kMsgBadUtilityItem}, {"flagged", JsonType::kBool}, {"hidden", JsonType::kBool}});
  if (!st.ok()) return st;
  std::string key = body.value("key", "");
  if (!ValidUtilityItemKey(key)) return ApiError(400, kMsgBadUtilityItem);
  bool flagged = body.value("flagged", false), hidden = body.value("hidden", false);
  Result<int64_t> done = int64_t{0};
  if (flagged || hidden) {
    done = s.db->Exec(req.context(),
                      "INSERT INTO utility_library_preferences (owner, item_key, flagged, hidden) VALUES ($1, $2, $3, "
                      "$4) ON CONFLICT (owner, item_key) DO UPDATE SET flagged = EXCLUDED.flagged, hidden = "
                      "EXCLUDED.hidden",
                      {owner, key, flagged, hidden});
  } else {
    done = s.db->Exec(req.context(), "DELETE FROM utility_library_preferences WHERE owner = $1 AND item_key = $2",
                      {owner, key});
  }
  if (!done.ok()) return done.status();
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterUtilityRoutes(Server& s, Router& r) {
  RegisterThrowRoutes(s, r);
  HandleOwned(s, r, "GET /api/utility/preferences", ListPreferences);
  HandleOwned(s, r, "PUT /api/utility/preferences", SavePreference);
}

}  // namespace korvane::app
