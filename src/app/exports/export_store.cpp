#include "app/exports/export_store.h"

#include <cstdio>

#include "app/accounts/quota.h"
#include "app/accounts/plans.h"
#include "app/http/request_frame.h"
#include "app/job_kinds.h"
#include "app/server.h"
#include "platform/jobs/client.h"
#include "platform/pg/lock.h"
#include "platform/pg/tx.h"

namespace korvane::app {

nlohmann::ordered_json OutputFilesJson(const std::vector<OutputFile>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["key"] = f.key;
    if (f.bytes != 0) o["bytes"] = f.bytes;
    list.push_back(std::move(o));
  }
  return list;
}

std::vector<OutputFile> ReadOutputFiles(const nlohmann::json& j) {
  std::vector<OutputFile> files;
  if (!j.is_array()) return files;
  for (const auto& f : j) {
    if (!f.is_object()) continue;
    OutputFile out;
    if (f.contains("name") && f["name"].is_string()) out.name = f["name"];
    if (f.contains("key") && f["key"].is_string()) out.key = f["key"];
    if (f.contains("bytes") && f["bytes"].is_number_integer()) out.bytes = f["bytes"];
    files.push_back(std::move(out));
  }
  return files;
}

Status QueueExport(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& export_id,
                   const std::string& mode) {
  bool native = mode == kModeNative;
  auto job = s.jobs->Insert(ctx, tx, native ? kind::kDispatchNative : kind::kExportTactical, {{"id", export_id}},
                            native ? DispatchNativeOptions() : ExportTacticalOptions());
  return job.ok() ? Status::OK() : job.status();
}

std::vector<OutputFile> ExportFiles(const std::string& prefix, const std::string& demo_name, bool merged,
                                    size_t clip_count, bool multi_demo) {
  std::string base = demo_name;
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".dem") == 0) base.resize(base.size() - 4);
  if (multi_demo) base += "-多Demo合集";
  size_t count = merged ? 1 : clip_count;
  std::vector<OutputFile> files;
  for (size_t i = 1; i <= count; ++i) {
    char nn[16];
    std::snprintf(nn, sizeof nn, "%02zu", i);
    files.push_back({base + "-" + nn + ".mp4", prefix + nn + ".mp4", 0});
  }
  return files;
}

Result<int64_t> ReserveExportResult(const ContextPtr& ctx, const Server& s, pg::Tx& tx, const std::string& demo_id,
                                    const std::vector<OutputFile>& files) {
  auto owner = tx.QueryRow(ctx, "SELECT owner FROM demos WHERE id = $1 AND NOT deleted", {demo_id});
  if (!owner.ok()) return owner.status();
  std::string account = owner->Text(0);
  Status st = pg::LockXact(ctx, tx, account, kAccountLockSeed);
  if (!st.ok()) return st;
  int64_t sum = 0;
  for (const auto& f : files) sum += f.bytes;
  st = EnsureStorage(ctx, s, tx, account, sum);
  if (!st.ok()) return st;
  return sum;
}

Result<bool> FinishExport(const ContextPtr& ctx, Server& s, const std::string& export_id, const std::string& demo_id,
                          const std::vector<OutputFile>& files) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto sum = ReserveExportResult(ctx, s, *tx, demo_id, files);
  if (!sum.ok()) return sum.status().IsNotFound() ? Result<bool>(false) : Result<bool>(sum.status());
  auto changed = tx->Exec(ctx,
                          "UPDATE exports e SET status = 'ready', progress = 100, error = '', output = $2::jsonb, "
                          "output_bytes = $3 FROM demos d WHERE e.id = $1 AND e.status = 'exporting' AND "
                          "d.id = e.demo_id AND NOT d.deleted",
                          {export_id, nlohmann::json(OutputFilesJson(files)), *sum});
  if (!changed.ok()) return changed.status();
  if (*changed != 1) {
    Status st = tx->Rollback(ctx);
    if (!st.ok()) return st;
    return false;
  }
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  return true;
}

Status CancelDemoExports(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& demo_id) {
  auto rows = tx.Query(ctx,
                       std::string("SELECT e.id FROM exports e WHERE (e.demo_id = $1 OR EXISTS (SELECT 1 FROM "
                                   "export_sources es WHERE es.export_id = e.id AND es.demo_id = $1)) AND e.status IN ") +
                           kActiveExportStatusesSql + " ORDER BY e.id FOR UPDATE OF e",
                       {demo_id});
  if (!rows.ok()) return rows.status();
  for (const auto& row : *rows) {
    std::string id = row.Text(0);
    auto cancelled = s.jobs->CancelMatching(ctx, tx, {kind::kExportTactical, kind::kDispatchNative}, {{"id", id}});
    if (!cancelled.ok()) return cancelled.status();
  }
  auto marked = tx.Exec(ctx,
                        "UPDATE exports SET status = 'cancelled', fingerprint = 'cancelled:' || id, error = '' WHERE "
                        "demo_id = $1 AND status IN ('queued', 'exporting', 'retrying')",
                        {demo_id});
  return marked.ok() ? Status::OK() : marked.status();
}

Status QueueLeaseCleanup(const ContextPtr& ctx, Server& s, pg::Tx& tx, const std::string& demo_id,
                         const std::string& export_id, const std::string& lease_hash_hex) {
  if (lease_hash_hex.size() < 24) return Status::OK();
  std::string prefix = "demos/" + demo_id + "/exports/" + export_id + "/native-" + lease_hash_hex.substr(0, 24) + "/";
  auto job = s.jobs->Insert(ctx, tx, kind::kRemoveCancelledNativeExport, {{"prefix", prefix}},
                            RemoveCancelledNativeOptions(true));
  return job.ok() ? Status::OK() : job.status();
}

Result<std::optional<ConfiguredView>> ResolveViewConfig(const ContextPtr& ctx, pg::Tx& tx, const std::string& owner,
                                                        const std::string& id) {
  auto row = id.empty() ? tx.QueryRow(ctx,
                                      "SELECT id, name, commands FROM view_configs WHERE owner = $1 AND is_default",
                                      {owner})
                        : tx.QueryRow(ctx, "SELECT id, name, commands FROM view_configs WHERE owner = $1 AND id = $2",
                                      {owner, id});
  if (!row.ok()) {
    if (!row.status().IsNotFound()) return row.status();
    if (id.empty()) return std::optional<ConfiguredView>();
    return ApiError(400, kMsgViewConfigGone);
  }
  ConfiguredView view{row->Text(0), row->Text(1), {}};
  for (const auto& c : row->Json(2)) {
    if (c.is_string()) view.commands.push_back(c.get<std::string>());
  }
  return std::optional<ConfiguredView>(std::move(view));
}

}  // namespace korvane::app
