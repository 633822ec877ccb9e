#include "app/accounts/quota.h"

#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/site/site.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

// One statement for the whole record, so every figure comes from one snapshot.
constexpr const char* kUsageQuery = R"SQL(
WITH live AS (
  SELECT id, status, bytes, coalesce(replay_bytes, 0) AS replay_bytes
    FROM demos
   WHERE owner = $1 AND NOT deleted AND status <> 'duplicate'
), account_exports AS (
  SELECT e.status, coalesce(e.output_bytes, 0) AS output_bytes
    FROM exports e JOIN live d ON d.id = e.demo_id
   WHERE NOT EXISTS (SELECT 1 FROM export_sources es JOIN demos sd ON sd.id = es.demo_id
                      WHERE es.export_id = e.id AND sd.deleted)
)
SELECT u.plan,
       (SELECT count(*) FROM live),
       ((SELECT coalesce(sum(bytes + replay_bytes) FILTER (WHERE status <> 'uploading'), 0) FROM live)
         + (SELECT coalesce(sum(output_bytes) FILTER (WHERE status = 'ready'), 0) FROM account_exports)
         + (SELECT coalesce(sum(coalesce(bytes, 0)), 0) FROM utility_tutorials WHERE owner = $1))::bigint,
       (SELECT coalesce(sum(bytes) FILTER (WHERE status = 'uploading'), 0) FROM live)::bigint,
       (SELECT count(*) FILTER (WHERE status IN ('queued', 'waiting_recorder', 'recording', 'exporting',
                                                 'retrying', 'cancelling'))
          FROM account_exports),
       (SELECT coalesce(sum(bytes), 0) FROM live)::bigint
  FROM app_users u
 WHERE u.id = $1
)SQL";

}  // namespace

nlohmann::ordered_json AccountUsage::ToJson() const {
  nlohmann::ordered_json j;
  j["demoCount"] = demo_count;
  j["maxDemoCount"] = max_demo_count;
  j["storageBytes"] = storage_bytes;
  j["reservedBytes"] = reserved_bytes;
  j["maxStorageBytes"] = max_storage_bytes;
  j["activeExports"] = active_exports;
  j["maxActiveExports"] = max_active_exports;
  j["demoBytes"] = demo_bytes;
  j["cloudDemoLimitBytes"] = cloud_demo_limit;
  j["plan"] = plan;
  return j;
}

bool LocalDesktop(const Server& s) { return !s.site.is_public && s.desktop_enabled; }

Result<AccountUsage> ReadAccountUsage(const ContextPtr& ctx, const Server& s, pg::Connection& db,
                                      const std::string& owner) {
  auto row = db.QueryRow(ctx, kUsageQuery, {owner});
  if (!row.ok()) return row.status();
  AccountUsage u;
  u.max_demo_count = LocalDesktop(s) ? 0 : s.quota.demos;
  u.max_storage_bytes = LocalDesktop(s) ? 0 : s.quota.storage;
  u.max_active_exports = s.quota.active_exports;
  u.plan = row->Text(0);
  u.demo_count = row->Int64(1);
  u.storage_bytes = row->Int64(2);
  u.reserved_bytes = row->Int64(3);
  u.active_exports = row->Int64(4);
  u.demo_bytes = row->Int64(5);
  if (s.site.is_public && u.plan == "plus") u.cloud_demo_limit = kCloudDemoLimitBytes;
  return u;
}

Status EnsureStorage(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& owner, int64_t bytes) {
  auto u = ReadAccountUsage(ctx, s, tx.connection(), owner);
  if (!u.ok()) return u.status();
  if (u->max_storage_bytes > 0 && bytes > 0 && u->StorageLeft() < bytes) return ApiError(409, kMsgStorageFull);
  return Status::OK();
}

Status EnsureExportQuota(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& owner) {
  auto u = ReadAccountUsage(ctx, s, tx.connection(), owner);
  if (!u.ok()) return u.status();
  if (u->max_active_exports > 0 && u->active_exports >= u->max_active_exports) {
    return ApiError(409, kMsgTooManyExports);
  }
  if (u->max_storage_bytes > 0 && u->StorageLeft() <= 0) return ApiError(409, kMsgStorageFull);
  return Status::OK();
}

Status RequireCloudPlus(const ContextPtr& ctx, pg::Connection& db, const std::string& owner) {
  auto row = db.QueryRow(ctx, "SELECT plan FROM app_users WHERE id = $1", {owner});
  if (!row.ok()) return row.status();
  return row->Text(0) == "plus" ? Status::OK() : ApiError(403, kMsgCloudPlusOnly);
}

Status CheckDemoTransfer(const Server& s, const http::Request& req) {
  if (s.site.cloud_demo_upload) return Status::OK();
  if (!s.site.is_public && IsLoopbackRequest(req.remote_address(), req.Header("Host"))) return Status::OK();
  return ApiError(403, kMsgCloudUploadOff);
}

Status ServeUsage(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  auto lease = s.db->Acquire(req.context());
  if (!lease.ok()) return lease.status();
  auto u = ReadAccountUsage(req.context(), s, **lease, owner);
  lease->Release();
  if (!u.ok()) return u.status();
  bool cloud_request = s.site.is_public || !IsLoopbackRequest(req.remote_address(), req.Header("Host"));
  if (s.site.cloud_demo_upload && cloud_request && u->plan == "plus") u->cloud_demo_limit = kCloudDemoLimitBytes;
  WriteJSON(w, 200, u->ToJson());
  return Status::OK();
}

}  // namespace korvane::app
