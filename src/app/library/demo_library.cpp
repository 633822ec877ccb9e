// The demo library: list with search, read, retry a failed parse, download
// the original file, delete.
#include <algorithm>

#include "app/exports/export_store.h"
#include "app/http/api_handler.h"
#include "app/library/demos.h"
#include "app/http/router.h"
#include "app/job_kinds.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/server.h"
#include "app/site/site.h"
#include "app/library/storage.h"
#include "platform/jobs/client.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

void RegisterDemoUploadRoutes(Server& s, Router& r);

namespace {

Status ListDemos(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  std::vector<std::string> qs = req.QueryValues("q");
  std::string q = qs.empty() ? "" : Trim(qs.front());
  auto rows = s.db->Query(req.context(),
                          std::string("SELECT ") + kDemoColumns +
                              " FROM demos WHERE owner = $1 AND NOT deleted AND status <> 'duplicate' AND ($2 = '' OR "
                              "strpos(lower(name || ' ' || source || ' ' || coalesce(match->>'map', '')), lower($2)) > 0) "
                              "ORDER BY created_at DESC",
                          {owner, q});
  if (!rows.ok()) return rows.status();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : *rows) list.push_back(ReadDemo(row).ToJson());
  WriteJSON(w, 200, list);
  return Status::OK();
}

Status GetDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto lease = s.db->Acquire(req.context());
  if (!lease.ok()) return lease.status();
  auto demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  if (!demo.ok()) return demo.status();
  WriteJSON(w, 200, demo->ToJson());
  return Status::OK();
}

Status RetryDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto demo = LookupDemo(ctx, tx->connection(), std::string(req.Param("id")), owner, true);
  if (!demo.ok()) return demo.status();
  if (demo->status != "failed") return ApiError(409, "只有失败的解析任务可以重试");
  auto updated = tx->Exec(ctx,
                          "UPDATE demos SET status = 'queued', progress = 0, error = '' WHERE id = $1 "
                          "AND status = 'failed'",
                          {demo->id});
  if (!updated.ok()) return updated.status();
  auto job = s.jobs->Insert(ctx, *tx, kind::kParseDemo, {{"id", demo->id}}, ParseDemoOptions());
  if (!job.ok()) return job.status();
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

Status DownloadDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto lease = s.db->Acquire(req.context());
  if (!lease.ok()) return lease.status();
  auto demo = LookupDemo(req.context(), **lease, std::string(req.Param("id")), owner, false);
  if (!demo.ok()) return demo.status();
  if (demo->status == "uploading" || demo->status == "duplicate") return ApiError(409, "当前没有可下载的原文件");
  WriteJSON(w, 200, nlohmann::ordered_json{{"url", s.s3->Download(demo->key, demo->name)}});
  return Status::OK();
}

Status DeleteDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto demo = LookupDemo(ctx, tx->connection(), std::string(req.Param("id")), owner, true);
  if (!demo.ok()) return demo.status();
  auto updated = tx->Exec(ctx, "UPDATE demos SET deleted = true WHERE id = $1", {demo->id});
  if (!updated.ok()) return updated.status();
  Status stopped = CancelDemoExports(ctx, s, *tx, demo->id);
  if (!stopped.ok()) return stopped;
  auto job = s.jobs->Insert(ctx, *tx, kind::kDeleteDemo, {{"id", demo->id}}, DeleteDemoOptions());
  if (!job.ok()) return job.status();
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

void RegisterDemoRoutes(Server& s, Router& r) {
  auto add = [&](const char* pattern, OwnedEndpoint fn) { HandleOwned(s, r, pattern, fn); };
  add("GET /api/demos", ListDemos);
  add("GET /api/demos/{id}", GetDemo);
  add("POST /api/demos/{id}/retry", RetryDemo);
  add("GET /api/demos/{id}/download", DownloadDemo);
  add("DELETE /api/demos/{id}", DeleteDemo);
  RegisterDemoUploadRoutes(s, r);
}

}  // namespace korvane::app
