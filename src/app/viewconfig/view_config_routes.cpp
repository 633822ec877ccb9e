#include "app/viewconfig/view_config_routes.h"

#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/server.h"
#include "app/site/site.h"
#include "app/viewconfig/view_config.h"
#include "platform/crypto.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kMsgBadNameOrSize = "请输入 1–96 字的 CFG 名称，文件上限为 64 KiB";
constexpr const char* kMsgNoSettings = "未找到可用的视角设置，请导入含持枪视角、准星或 HUD 设置的 CFG";
constexpr const char* kMsgTooMany = "每个账号可保存 25 份视角 CFG";
constexpr const char* kMsgBadName = "请输入 1–96 字的 CFG 名称";
constexpr const char* kMsgNameTaken = "已有同名的视角 CFG";

Status ListViewConfigs(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto rows = tx->Query(ctx,
                        "SELECT id, name, is_default, jsonb_array_length(commands) FROM view_configs WHERE owner = $1 "
                        "ORDER BY is_default DESC, updated_at DESC, id",
                        {user});
  if (!rows.ok()) return rows.status();
  ordered_json list = ordered_json::array();
  for (const auto& r : *rows) {
    list.push_back(ordered_json{{"id", r.Text(0)}, {"name", r.Text(1)}, {"default", r.Bool(2)}, {"count", r.Int64(3)}});
  }
  WriteJSON(w, 200, list);
  return Status::OK();
}

Status ImportViewConfig(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  json body;
  Status st = Decode(req, &body,
                     {{"name", JsonType::kString, kMsgBadNameOrSize}, {"content", JsonType::kString, kMsgBadNameOrSize}});
  if (!st.ok()) return st;
  std::string name = Trim(body.value("name", ""));
  std::string content = body.value("content", "");
  if (!ViewConfigNameOK(name) || content.size() > kMaxViewConfigBytes) return ApiError(400, kMsgBadNameOrSize);
  ParsedViewConfig parsed = ParseViewConfig(content);
  if (parsed.commands.empty()) return ApiError(400, kMsgNoSettings);

  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto locked = tx->QueryRow(ctx, "SELECT id FROM app_users WHERE id = $1 FOR UPDATE", {user});
  if (!locked.ok()) return locked.status();
  auto counts = tx->QueryRow(ctx,
                             "SELECT count(*), coalesce(bool_or(name = $2), false) FROM view_configs WHERE owner = $1",
                             {user, name});
  if (!counts.ok()) return counts.status();
  int64_t have = counts->Int64(0);
  if (have >= kMaxViewConfigsPerAccount && !counts->Bool(1)) return ApiError(409, kMsgTooMany);
  auto row = tx->QueryRow(ctx,
                          "INSERT INTO view_configs (id, owner, name, commands, is_default) VALUES ($1, $2, $3, "
                          "$4::jsonb, $5) ON CONFLICT (owner, name) DO UPDATE SET commands = EXCLUDED.commands, "
                          "updated_at = now() RETURNING id, is_default",
                          {crypto::Token(), user, name, json(parsed.commands).dump(), have == 0});
  if (!row.ok()) return row.status();
  ordered_json item;
  item["id"] = row->Text(0);
  item["name"] = name;
  item["default"] = row->Bool(1);
  item["count"] = static_cast<int64_t>(parsed.commands.size());
  if (parsed.skipped > 0) item["skipped"] = parsed.skipped;
  // What the import kept and (the first of) what it left out, for the player to check.
  item["commands"] = parsed.commands;
  item["dropped"] = parsed.dropped;
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  WriteJSON(w, 201, item);
  return Status::OK();
}

Status SetDefaultViewConfig(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto locked = tx->QueryRow(ctx, "SELECT id FROM app_users WHERE id = $1 FOR UPDATE", {user});
  if (!locked.ok()) return locked.status();
  auto cleared = tx->Exec(ctx, "UPDATE view_configs SET is_default = false WHERE owner = $1 AND is_default", {user});
  if (!cleared.ok()) return cleared.status();
  auto set = tx->Exec(ctx, "UPDATE view_configs SET is_default = true WHERE owner = $1 AND id = $2",
                      {user, std::string(req.Param("id"))});
  if (!set.ok()) return set.status();
  if (*set == 0) return ApiError(404, kMsgNotFoundRecord);
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

// PUT /api/view-configs/{id}/name with {"name": …}: the same name rules as
// the import; a name another configuration of the account has is refused.
Status RenameViewConfig(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  json body;
  Status st = Decode(req, &body, {{"name", JsonType::kString}});
  if (!st.ok()) return st;
  std::string name = Trim(body.value("name", ""));
  if (!ViewConfigNameOK(name)) return ApiError(400, kMsgBadName);
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto locked = tx->QueryRow(ctx, "SELECT id FROM app_users WHERE id = $1 FOR UPDATE", {user});
  if (!locked.ok()) return locked.status();
  std::string id(req.Param("id"));
  auto taken = tx->QueryRow(ctx, "SELECT count(*) FROM view_configs WHERE owner = $1 AND name = $2 AND id <> $3",
                            {user, name, id});
  if (!taken.ok()) return taken.status();
  if (taken->Int64(0) > 0) return ApiError(409, kMsgNameTaken);
  auto set = tx->Exec(ctx, "UPDATE view_configs SET name = $3, updated_at = now() WHERE owner = $1 AND id = $2",
                      {user, id, name});
  if (!set.ok()) return set.status();
  if (*set == 0) return ApiError(404, kMsgNotFoundRecord);
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

Status DeleteViewConfig(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto gone = tx->Exec(ctx, "DELETE FROM view_configs WHERE owner = $1 AND id = $2",
                       {user, std::string(req.Param("id"))});
  if (!gone.ok()) return gone.status();
  if (*gone == 0) return ApiError(404, kMsgNotFoundRecord);
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterViewConfigRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "GET /api/view-configs", ListViewConfigs);
  HandleOwned(s, r, "POST /api/view-configs", ImportViewConfig);
  HandleOwned(s, r, "PUT /api/view-configs/{id}/default", SetDefaultViewConfig);
  HandleOwned(s, r, "PUT /api/view-configs/{id}/name", RenameViewConfig);
  HandleOwned(s, r, "DELETE /api/view-configs/{id}", DeleteViewConfig);
}

}  // namespace korvane::app
