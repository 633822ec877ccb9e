#include "app/exports/export_routes.h"

#include <algorithm>
#include <set>

#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/exports/export_plan.h"
#include "app/exports/export_spec.h"
#include "app/exports/export_store.h"
#include "app/exports/renderer_presence.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/job_kinds.h"
#include "app/library/demos.h"
#include "app/library/storage.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/jobs/client.h"
#include "platform/pg/lock.h"
#include "platform/pg/tx.h"
#include "replay/model/json.h"

namespace korvane::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kMaxSelections = 40;
constexpr int64_t kMaxTotalClipMs = 300000;

// The conditions under which an owner sees export `e` (joined with its
// primary demo `d`).
constexpr const char* kVisible =
    "NOT d.deleted AND NOT EXISTS (SELECT 1 FROM export_sources es JOIN demos sd ON sd.id = es.demo_id "
    "WHERE es.export_id = e.id AND sd.deleted)";

Result<ExportSpec> DecodeSpec(http::Request& req) {
  json body;
  Status st = Decode(req, &body,
                     {{"mode", JsonType::kAny},        {"view", JsonType::kAny},       {"fps", JsonType::kAny},
                      {"width", JsonType::kAny},       {"merged", JsonType::kAny},     {"continuous", JsonType::kAny},
                      {"perspective", JsonType::kAny}, {"before", JsonType::kAny},     {"after", JsonType::kAny},
                      {"smartPadding", JsonType::kAny}, {"killIds", JsonType::kAny},   {"selections", JsonType::kAny},
                      {"player", JsonType::kAny},      {"rounds", JsonType::kAny},     {"weapon", JsonType::kAny},
                      {"type", JsonType::kAny},        {"viewConfigId", JsonType::kAny}, {"viewConfig", JsonType::kAny},
                      {"recording", JsonType::kAny},   {"sources", JsonType::kAny}});
  if (!st.ok()) return st;
  auto spec = ReadExportSpec(body);
  if (!spec.ok()) return ApiError(400, kMsgInvalidBody);
  return spec;
}

ordered_json ClipsJson(const std::vector<replay::Clip>& clips) {
  ordered_json list = ordered_json::array();
  for (const auto& c : clips) list.push_back(ordered_json::parse(replay::ToJson(c)));
  return list;
}

size_t SelectionCount(const ExportSource& src) {
  return (src.kill_ids ? src.kill_ids->size() : 0) + src.selections.size();
}

void SortRounds(std::vector<int>* rounds) {
  std::sort(rounds->begin(), rounds->end());
  rounds->erase(std::unique(rounds->begin(), rounds->end()), rounds->end());
}

// The identity of an export: its clips and output settings.
std::string ExportFingerprint(const ExportSpec& spec, const std::vector<replay::Clip>& clips) {
  ordered_json record;
  record["Mode"] = spec.mode;
  record["View"] = spec.view;
  record["FPS"] = spec.fps;
  record["Width"] = spec.width;
  record["Merged"] = spec.merged;
  record["Clips"] = ClipsJson(clips);
  ordered_json full = spec.ToJson();
  if (full.contains("viewConfig")) record["ViewConfig"] = full["viewConfig"];
  if (full.contains("recording")) record["Recording"] = full["recording"];
  if (spec.mode == kModeNative) record["RecordingRevision"] = kRecordingRevision;
  return crypto::Fingerprint(record.dump());
}

Status CreateExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  std::string demo_id(req.Param("id"));
  auto decoded = DecodeSpec(req);
  if (!decoded.ok()) return decoded.status();
  ExportSpec spec = std::move(*decoded);
  bool native = spec.mode == kModeNative;
  if (spec.mode != kModeTactical && !native) return ApiError(400, kMsgExportMode);
  if (!native && spec.view != "global" && spec.view != "follow") return ApiError(400, kMsgTacticalView);
  if (native && spec.view != "pov") return ApiError(400, kMsgNativeView);
  if (!native && spec.perspective == "victim") spec.view = "follow";
  if (!ExportModeOpen(s, ctx, spec.mode)) return ApiError(409, native ? kMsgNativeClosed : kMsgTacticalClosed);
  if (native && spec.recording) {
    const auto& fp = spec.recording->first_person;
    if (!fp.empty() && fp != "observer" && fp != "trueview" && fp != "mirv") return ApiError(400, kMsgFirstPerson);
    const auto& radar = spec.recording->radar;
    if (!radar.empty() && radar != "all" && radar != "pov") return ApiError(400, kMsgRadar);
  }
  if (!native) spec.recording.reset();
  if (!ExportSizeAllowed(spec.mode, spec.width, spec.fps)) return ApiError(400, kMsgSizeRate);

  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, user, kAccountLockSeed);
  if (!st.ok()) return st;

  std::vector<ExportSource> sources = spec.sources;
  bool multi = !sources.empty();
  if (multi) {
    if (!native || !spec.merged || sources.size() < 2 || sources.size() > 8 || sources.front().demo_id != demo_id) {
      return ApiError(400, kMsgMultiDemo);
    }
  } else {
    sources.push_back(SpecSource(spec, demo_id));
  }
  std::set<std::string> ids;
  size_t selected = 0;
  for (const auto& src : sources) {
    if (!ids.insert(src.demo_id).second) return ApiError(400, kMsgDemoTwice);
    selected += SelectionCount(src);
  }
  if (selected < 1 || selected > kMaxSelections) return ApiError(400, kMsgSelectionCount);
  // Ascending id order, so requests over overlapping demo sets cannot deadlock.
  for (const auto& id : ids) {
    auto demo = LookupDemo(ctx, tx->connection(), id, user, true);
    if (!demo.ok()) return demo.status();
    if (demo->status != "ready") return ApiError(409, kMsgNotParsed);
  }

  spec.view_config.reset();
  if (native) {
    auto view = ResolveViewConfig(ctx, *tx, user, spec.view_config_id);
    if (!view.ok()) return view.status();
    spec.view_config = std::move(*view);
  }
  spec.view_config_id.clear();
  spec.continuous = spec.continuous && native;

  std::vector<replay::Clip> clips;
  for (const auto& src : sources) {
    auto planned = PlanExportSource(ctx, tx->connection(), src, spec);
    if (!planned.ok()) return planned.status();
    for (auto& clip : *planned) {
      if (multi) clip.demo_id = src.demo_id;
      clips.push_back(std::move(clip));
    }
  }
  int64_t total = 0;
  for (const auto& c : clips) total += c.end - c.start;
  if (total > kMaxTotalClipMs) return ApiError(400, kMsgTotalLength);
  SortRounds(&spec.rounds);
  for (auto& src : spec.sources) SortRounds(&src.rounds);

  std::string fingerprint = ExportFingerprint(spec, clips);
  auto existing = tx->QueryRow(ctx, "SELECT id FROM exports WHERE demo_id = $1 AND fingerprint = $2",
                               {demo_id, fingerprint});
  if (existing.ok()) {
    WriteJSON(w, 202, ordered_json{{"id", existing->Text(0)}});
    return Status::OK();
  }
  if (!existing.status().IsNotFound()) return existing.status();

  st = EnsureExportQuota(ctx, s, *tx, user);
  if (!st.ok()) return st;
  std::string id = crypto::Token();
  auto inserted = tx->QueryRow(ctx,
                               "INSERT INTO exports (id, demo_id, fingerprint, spec, clips, status) VALUES ($1, $2, $3, "
                               "$4::jsonb, $5::jsonb, 'queued') ON CONFLICT (demo_id, fingerprint) DO UPDATE SET "
                               "fingerprint = EXCLUDED.fingerprint RETURNING id",
                               {id, demo_id, fingerprint, json(spec.ToJson()), json(ClipsJson(clips))});
  if (!inserted.ok()) return inserted.status();
  std::string returned = inserted->Text(0);
  if (returned == id) {
    if (multi) {
      for (const auto& demo : ids) {
        auto row = tx->Exec(ctx, "INSERT INTO export_sources (export_id, demo_id) VALUES ($1, $2)", {id, demo});
        if (!row.ok()) return row.status();
      }
    }
    st = QueueExport(ctx, s, *tx, id, spec.mode);
    if (!st.ok()) return st;
  }
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  WriteJSON(w, 202, ordered_json{{"id", returned}});
  return Status::OK();
}

Status PreviewExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto decoded = DecodeSpec(req);
  if (!decoded.ok()) return decoded.status();
  ExportSpec spec = std::move(*decoded);
  size_t count = (spec.kill_ids ? spec.kill_ids->size() : 0) + spec.selections.size();
  if ((spec.mode != kModeTactical && spec.mode != kModeNative) || !spec.sources.empty() || count < 1 ||
      count > kMaxSelections) {
    return ApiError(400, kMsgPreviewRequest);
  }
  auto tx = pg::Tx::Begin(ctx, *s.db, pg::Isolation::kRepeatableRead);
  if (!tx.ok()) return tx.status();
  auto readonly = tx->Exec(ctx, "SET TRANSACTION READ ONLY");
  if (!readonly.ok()) return readonly.status();
  std::string demo_id(req.Param("id"));
  auto demo = LookupDemo(ctx, tx->connection(), demo_id, user, false);
  if (!demo.ok()) return demo.status();
  if (demo->status != "ready") return ApiError(409, kMsgPreviewNotParsed);
  spec.continuous = spec.continuous && spec.mode == kModeNative;
  auto clips = PlanExportSource(ctx, tx->connection(), SpecSource(spec, demo_id), spec);
  if (!clips.ok()) return clips.status();
  WriteJSON(w, 200, ClipsJson(*clips));
  return Status::OK();
}

Status ListExports(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto expired = s.db->Exec(ctx,
                            "UPDATE exports e SET status = 'cancelled', lease_until = NULL FROM demos d WHERE "
                            "d.id = e.demo_id AND d.owner = $1 AND e.status = 'cancelling' AND e.lease_until < now()",
                            {user});
  if (!expired.ok()) return expired.status();
  {
    // The exports that ran out of recorder attempts fail, and what their last
    // attempt uploaded goes with them, in one transaction.
    auto tx = pg::Tx::Begin(ctx, *s.db);
    if (!tx.ok()) return tx.status();
    auto gave_up = tx->Query(ctx,
                             "UPDATE exports e SET status = 'failed', error = $2 FROM demos d WHERE d.id = e.demo_id "
                             "AND d.owner = $1 AND e.status = 'recording' AND e.lease_until < now() AND "
                             "e.attempts >= 3 RETURNING e.id, e.demo_id, coalesce(encode(e.lease_token_hash, 'hex'), '')",
                             {user, kMsgRecorderGaveUp});
    if (!gave_up.ok()) return gave_up.status();
    for (const auto& row : *gave_up) {
      Status st = QueueLeaseCleanup(ctx, s, *tx, row.Text(1), row.Text(0), row.Text(2));
      if (!st.ok()) return st;
    }
    Status st = tx->Commit(ctx);
    if (!st.ok()) return st;
  }
  auto rows = s.db->Query(ctx,
                          std::string("SELECT e.id, e.demo_id, d.name, e.spec::text, e.clips::text, e.status, "
                                      "e.progress, e.error, e.output, e.created_at, e.recorder_meta::text FROM exports e "
                                      "JOIN demos d ON d.id = e.demo_id WHERE d.owner = $1 AND ") +
                              kVisible + " ORDER BY e.created_at DESC, e.id",
                          {user});
  if (!rows.ok()) return rows.status();
  ordered_json list = ordered_json::array();
  for (const auto& row : *rows) {
    ordered_json j;
    j["id"] = row.Text(0);
    j["demoId"] = row.Text(1);
    j["demoName"] = row.Text(2);
    j["spec"] = ordered_json::parse(row.Text(3));
    j["clips"] = ordered_json::parse(row.Text(4));
    j["status"] = row.Text(5);
    j["progress"] = row.Int32(6);
    if (!row.Text(7).empty()) j["error"] = row.Text(7);
    ordered_json files = ordered_json::array();
    for (const auto& f : ReadOutputFiles(row.Json(8))) files.push_back(f.name);
    j["files"] = std::move(files);
    j["createdAt"] = Rfc3339(row.Time(9));
    auto meta = row.OptText(10);
    if (meta) j["recorder"] = ordered_json::parse(*meta);
    list.push_back(std::move(j));
  }
  WriteJSON(w, 200, list);
  return Status::OK();
}

Status RetryExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, user, kAccountLockSeed);
  if (!st.ok()) return st;
  auto row = tx->QueryRow(ctx,
                          std::string("SELECT e.id, e.status, coalesce(e.spec->>'mode', '') FROM exports e JOIN demos d "
                                      "ON d.id = e.demo_id WHERE e.id = $1 AND d.owner = $2 AND ") +
                              kVisible + " FOR UPDATE OF e",
                          {std::string(req.Param("id")), user});
  if (!row.ok()) return row.status();
  std::string id = row->Text(0), mode = row->Text(2);
  if (row->Text(1) != export_status::kFailed) return ApiError(409, kMsgRetryOnlyFailed);
  if (!ExportModeOpen(s, ctx, mode)) return ApiError(409, mode == kModeNative ? kMsgNativeClosed : kMsgTacticalClosed);
  st = EnsureExportQuota(ctx, s, *tx, user);
  if (!st.ok()) return st;
  st = QueueExport(ctx, s, *tx, id, mode);
  if (!st.ok()) return st;
  auto reset = tx->Exec(ctx,
                        "UPDATE exports SET status = 'queued', progress = 0, error = '', attempts = 0, "
                        "lease_token_hash = NULL, lease_until = NULL WHERE id = $1 AND status = 'failed'",
                        {id});
  if (!reset.ok()) return reset.status();
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

Status DownloadExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto row = s.db->QueryRow(ctx,
                            std::string("SELECT e.output FROM exports e JOIN demos d ON d.id = e.demo_id WHERE e.id = $1 "
                                        "AND d.owner = $2 AND e.status = 'ready' AND ") +
                                kVisible,
                            {std::string(req.Param("id")), user});
  if (!row.ok()) return row.status();
  auto n = ParsePositive(std::string(req.Param("file")), "文件编号");
  if (!n.ok()) return n.status();
  auto files = ReadOutputFiles(row->Json(0));
  if (*n > static_cast<int64_t>(files.size())) return Status::NotFound("no such export file");
  const OutputFile& file = files[*n - 1];
  auto preview = req.QueryValues("preview");
  bool inline_play = !preview.empty() && preview.front() == "1";
  WriteJSON(w, 200, ordered_json{{"url", s.s3->Download(file.key, inline_play ? "" : file.name)}});
  return Status::OK();
}

Status CancelExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto row = tx->QueryRow(ctx,
                          std::string("SELECT e.id, e.demo_id, e.status, encode(e.lease_token_hash, 'hex'), "
                                      "coalesce(e.lease_until > now(), false) FROM exports e JOIN demos d ON "
                                      "d.id = e.demo_id WHERE e.id = $1 AND d.owner = $2 AND ") +
                              kVisible + " FOR UPDATE OF e",
                          {std::string(req.Param("id")), user});
  if (!row.ok()) return row.status();
  std::string id = row->Text(0), demo = row->Text(1), status = row->Text(2);
  std::optional<std::string> lease_hash = row->OptText(3);
  bool live_lease = row->Bool(4);
  if (status == export_status::kCancelled || status == export_status::kCancelling) {
    w.WriteHeader(204);
    return Status::OK();
  }
  static const std::set<std::string> kActive = {export_status::kQueued, export_status::kWaitingRecorder,
                                                export_status::kExporting, export_status::kRetrying,
                                                export_status::kRecording};
  if (!kActive.count(status)) return ApiError(409, kMsgCancelFinished);
  bool cancelling = status == export_status::kRecording && live_lease;
  auto updated = tx->Exec(ctx,
                          "UPDATE exports SET status = $2, fingerprint = 'cancelled:' || id, error = '', "
                          "lease_until = CASE WHEN $3::boolean THEN lease_until END WHERE id = $1",
                          {id, cancelling ? export_status::kCancelling : export_status::kCancelled, cancelling});
  if (!updated.ok()) return updated.status();
  auto cancelled = s.jobs->CancelMatching(ctx, *tx, {kind::kExportTactical, kind::kDispatchNative}, {{"id", id}});
  if (!cancelled.ok()) return cancelled.status();
  if (lease_hash && lease_hash->size() >= 24) {
    std::string prefix = "demos/" + demo + "/exports/" + id + "/native-" + lease_hash->substr(0, 24) + "/";
    auto job = s.jobs->Insert(ctx, *tx, kind::kRemoveCancelledNativeExport, {{"prefix", prefix}},
                              RemoveCancelledNativeOptions(true));
    if (!job.ok()) return job.status();
  }
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

Status DeleteExport(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& user) {
  const ContextPtr& ctx = req.context();
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto row = tx->QueryRow(ctx,
                          "SELECT e.id, e.demo_id, e.status, coalesce(e.spec->>'mode', '') FROM exports e JOIN demos d "
                          "ON d.id = e.demo_id WHERE e.id = $1 AND d.owner = $2 AND NOT d.deleted FOR UPDATE OF e",
                          {std::string(req.Param("id")), user});
  if (!row.ok()) return row.status();
  std::string id = row->Text(0), demo = row->Text(1);
  if (row->Text(2) != export_status::kReady) return ApiError(409, kMsgDeleteOnlyReady);
  auto gone = tx->Exec(ctx, "DELETE FROM exports WHERE id = $1", {id});
  if (!gone.ok()) return gone.status();
  if (row->Text(3) == kModeNative) {
    auto listed = tx->Exec(ctx, "INSERT INTO export_local_cleanup (id) VALUES ($1) ON CONFLICT DO NOTHING", {id});
    if (!listed.ok()) return listed.status();
  }
  auto job = s.jobs->Insert(ctx, *tx, kind::kRemoveCancelledNativeExport,
                            {{"prefix", "demos/" + demo + "/exports/" + id + "/"}}, RemoveCancelledNativeOptions(false));
  if (!job.ok()) return job.status();
  Status st = tx->Commit(ctx);
  if (!st.ok()) return st;
  w.WriteHeader(204);
  return Status::OK();
}

}  // namespace

bool ExportModeOpen(Server& s, const ContextPtr& ctx, const std::string& mode) {
  if (mode == kModeNative) return s.site.native && !s.recorder_key.empty();
  return s.site.tactical && s.renderers->Available(ctx);
}

void RegisterExportRoutes(Server& s, Router& r) {
  HandleOwned(s, r, "GET /api/exports", ListExports);
  HandleOwned(s, r, "POST /api/demos/{id}/exports/preview", PreviewExport);
  HandleOwned(s, r, "POST /api/demos/{id}/exports", CreateExport);
  HandleOwned(s, r, "POST /api/exports/{id}/retry", RetryExport);
  HandleOwned(s, r, "GET /api/exports/{id}/files/{file}", DownloadExport);
  HandleOwned(s, r, "POST /api/exports/{id}/cancel", CancelExport);
  HandleOwned(s, r, "DELETE /api/exports/{id}", DeleteExport);
}

}  // namespace korvane::app
