/*
 * Serves the HTTP calls with which a recorder agent takes an export, records it and hands back the
 * video files, plus a status summary. Claim issues a lease token and stores only its SHA-256;
 * later calls on the export send the token in X-Recorder-Lease and are matched by that hash. Each
 * lease has its own storage prefix, so attempts do not mix. The order is claim, then progress and
 * upload as often as needed, then complete, or cancel-ack after a cancellation. The export's
 * database row carries the state between calls.
 */
#include "app/recorder/recorder_routes.h"

#include <chrono>

#include "app/exports/export_spec.h"
#include "app/exports/export_store.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/http/router.h"
#include "app/job_kinds.h"
#include "app/library/storage.h"
#include "app/practice/practice_slot.h"
#include "app/site/site.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/jobs/client.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Bounds on the size of each finished file, both inclusive; the upper one is 2 GiB.
constexpr int64_t kMinVideoBytes = 32;
constexpr int64_t kMaxVideoBytes = 2147483648;
// Counted in bytes, not characters: at three UTF-8 bytes each, 150 Chinese characters fill it.
constexpr size_t kMaxErrorBytes = 450;
constexpr size_t kMaxVersionBytes = 155;
// Lifetime of a signed upload URL. While its lease is live, an agent can ask again for a file
// whose URL has run out.
constexpr auto kSignedFor = std::chrono::minutes(5);

// The conditions of a live lease on export `e` (joined with its primary demo
// `d`): $1 is the export id, $2 the lease hash in hex.
constexpr const char* kLeased =
    "e.id = $1 AND d.id = e.demo_id AND e.status = 'recording' AND e.lease_until > now() AND "
    "e.lease_token_hash = decode($2, 'hex') AND NOT d.deleted AND NOT EXISTS (SELECT 1 FROM export_sources es "
    "JOIN demos sd ON sd.id = es.demo_id WHERE es.export_id = e.id AND sd.deleted)";

// Without the first test an empty key would make the bare header "Bearer " valid, so a server with
// no key refuses every agent. The comparison takes constant time, so its duration does not show
// how much of the key matched.
bool RecorderOK(const Server& s, const http::Request& req) {
  if (s.recorder_key.empty()) return false;
  return crypto::ConstantTimeEqual(req.Header("Authorization"), "Bearer " + s.recorder_key);
}

Status RecorderDenied() { return ApiError(401, kMsgRecorderDenied); }

// What one request says about its agent, read from the headers each time. Claim uses the first
// three to pass over exports this agent cannot record.
struct Capabilities {
  bool view_configs = false;
  bool native_options = false;
  bool playlist = false;
  bool busy = false;
};

// Only the exact value "1" switches a capability on; "true" or a missing header counts as no.
Capabilities ReadCapabilities(Server& s, const http::Request& req) {
  Capabilities c;
  c.view_configs = req.Header("X-Recorder-View-Config") == "1";
  c.native_options = req.Header("X-Recorder-Native-Options") == "1";
  c.playlist = req.Header("X-Recorder-Playlist") == "1";
  // An agent on this PC shares the game with practice: while a practice
  // session holds the game, it records nothing.
  c.busy = req.Header("X-Recorder-Busy") == "1" ||
           (IsLoopbackRequest(req.remote_address(), req.Header("Host")) && s.practice &&
            s.practice->Current() != nullptr);
  return c;
}

// SHA-256 of the request's lease token, in hex.
std::string LeaseHash(const http::Request& req) {
  return crypto::HexEncode(crypto::Sha256(req.Header("X-Recorder-Lease")));
}

// 24 hex digits are 96 bits of the hash, enough to keep attempts apart. A shorter hash would
// silently give a shorter prefix, so Claim checks the length before it queues a removal. The
// closing slash keeps a removal by prefix from reaching names that merely begin the same way.
std::string NativePrefix(const std::string& demo_id, const std::string& export_id, const std::string& hash_hex) {
  return "demos/" + demo_id + "/exports/" + export_id + "/native-" + hash_hex.substr(0, 24) + "/";
}

// Rewrites the agent's presence row unless it was written less than 12
// seconds ago with the same state.
Status WritePresence(const ContextPtr& ctx, pg::Tx& tx, bool view_configs, bool busy, bool native_options) {
  // The conflict key is view_configs, so agents with the same value share one row and the last
  // state written stands. An agent calling every 5 seconds with unchanged state writes at 0, 15
  // and 30 seconds; the calls between change nothing.
  auto done = tx.Exec(ctx,
                      "INSERT INTO recorder_presence (view_configs, seen_at, busy, native_options) VALUES "
                      "($1::boolean, now(), $2::boolean, $3::boolean) ON CONFLICT (view_configs) DO UPDATE SET "
                      "seen_at = EXCLUDED.seen_at, busy = EXCLUDED.busy, native_options = EXCLUDED.native_options "
                      "WHERE recorder_presence.seen_at < now() - interval '12 seconds' OR recorder_presence.busy <> "
                      "EXCLUDED.busy OR recorder_presence.native_options <> EXCLUDED.native_options",
                      {view_configs, busy, native_options});
  // A skipped rewrite affects zero rows and is still a success, so the row count is not looked at.
  return done.ok() ? Status::OK() : done.status();
}

// 410 when export `id` was cancelled under this lease, else 401.
Status LeaseError(Server& s, const ContextPtr& ctx, const std::string& id, const std::string& hash_hex) {
  // Called after a lease query matched nothing, to tell a cancellation from a lease that is simply
  // gone. The hash stays on the row during cancelling, so it still identifies the agent that was
  // recording. This reads through the pool; callers holding a transaction roll it back first.
  auto row = s.db->QueryRow(ctx,
                            "SELECT 1 FROM exports WHERE id = $1 AND status IN ('cancelling', 'cancelled') AND "
                            "lease_token_hash = decode($2, 'hex')",
                            {id, hash_hex});
  if (row.ok()) return ApiError(410, kMsgRecordingCancelled);
  // A database failure is passed on as it is, so the agent does not take it for a lost lease.
  if (!row.status().IsNotFound()) return row.status();
  return RecorderDenied();
}

// A lease that was live when queried, and what it covers. No lock is kept on the row afterwards,
// so RecordComplete has to test the lease again in its update.
struct Leased {
  std::string id;
  std::string demo_id;
  std::string hash_hex;
  ExportSpec spec;
  std::vector<OutputFile> files;
};

// The export `{id}` under the request's live lease, with its output files
// under the lease's prefix; the lease error otherwise.
Result<Leased> LeasedExport(Server& s, http::Request& req) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  const ContextPtr& ctx = req.context();
  Leased l;
  l.id = std::string(req.Param("id"));
  l.hash_hex = LeaseHash(req);
  auto row = s.db->QueryRow(ctx,
                            std::string("SELECT e.demo_id, e.spec, jsonb_array_length(e.clips), d.name FROM exports e, "
                                        "demos d WHERE ") + kLeased,
                            {l.id, l.hash_hex});
  if (!row.ok()) {
    if (row.status().IsNotFound()) return LeaseError(s, ctx, l.id, l.hash_hex);
    return row.status();
  }
  l.demo_id = row->Text(0);
  auto spec = ReadExportSpec(row->Json(1));
  if (!spec.ok()) return spec.status();
  l.spec = std::move(*spec);
  // The keys come from the row and the lease hash, never from the request: an agent picks a file
  // by number and cannot name a key.
  l.files = ExportFiles(NativePrefix(l.demo_id, l.id, l.hash_hex), row->Text(3), l.spec.merged,
                        static_cast<size_t>(row->Int64(2)), l.spec.sources.size() > 1);
  return l;
}

// The agent's view of one demo: a signed download and what it needs to play
// it. NotFound unless the demo is ready and not deleted.
Result<ordered_json> NativeSource(Server& s, const ContextPtr& ctx, pg::Tx* tx, const std::string& demo_id) {
  // Claim passes its transaction so the read belongs to it; RecordSource has none and reads
  // through the pool.
  constexpr const char* kSql =
      "SELECT object_key, match FROM demos WHERE id = $1 AND status = 'ready' AND NOT deleted";
  auto row = tx ? tx->QueryRow(ctx, kSql, {demo_id}) : s.db->QueryRow(ctx, kSql, {demo_id});
  if (!row.ok()) return row.status();
  json match = row->Json(1);
  // value() throws on anything but an object, so a null match is replaced by an empty one and the
  // defaults below apply.
  if (!match.is_object()) match = json::object();
  ordered_json src;
  src["demoUrl"] = s.s3->Download(row->Text(0), "");
  src["players"] = match.value("players", json::array());
  src["demoGameVersion"] = match.value("gameVersion", "");
  src["map"] = match.value("map", "");
  src["tickRate"] = match.value("tickRate", 0.0);
  return src;
}

void NoContent(http::ResponseWriter& w) { w.WriteHeader(204); }

// Gives the oldest export this agent can record to it under a new lease, or answers 204 when it is
// busy or nothing fits. Ending old leases, the pick and the new lease share one transaction, so an
// error on the way leaves no export half claimed.
Status Claim(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  const ContextPtr& ctx = req.context();
  Capabilities caps = ReadCapabilities(s, req);
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = WritePresence(ctx, *tx, caps.view_configs, caps.busy, caps.native_options);
  if (!st.ok()) return st;
  // A busy agent still commits its presence, which keeps RecordingStatus current, and returns
  // before it takes the lock.
  if (caps.busy) {
    st = tx->Commit(ctx);
    if (!st.ok()) return st;
    NoContent(w);
    return Status::OK();
  }
  // Held until the transaction ends, so claims run one at a time from here. Without it two claims
  // could both see no live lease and start different exports; the row lock in the pick would not
  // prevent that.
  auto locked = tx->Exec(ctx, "SELECT pg_advisory_xact_lock(" + std::to_string(kClaimLock) + ")");
  if (!locked.ok()) return locked.status();
  // Covers an agent that never acknowledged a cancellation. The hash is kept, so a late cancel-ack
  // still matches.
  auto ended = tx->Exec(ctx,
                        "UPDATE exports SET status = 'cancelled', lease_until = NULL WHERE status = 'cancelling' AND "
                        "lease_until < now()");
  if (!ended.ok()) return ended.status();
  // attempts goes up with each claim, so a lease that expires at 3 was the third try. At 1 or 2
  // the export stays 'recording' and the pick below may take it again.
  auto failed = tx->Query(ctx,
                          "UPDATE exports SET status = 'failed', error = $1 WHERE status = 'recording' AND "
                          "lease_until < now() AND attempts >= 3 RETURNING id, demo_id, "
                          "coalesce(encode(lease_token_hash, 'hex'), '')",
                          {kMsgRecorderGaveUp});
  if (!failed.ok()) return failed.status();
  // No export will ever use what the last attempt uploaded.
  for (const auto& row : *failed) {
    st = QueueLeaseCleanup(ctx, s, *tx, row.Text(1), row.Text(0), row.Text(2));
    if (!st.ok()) return st;
  }
  // Takes waiting exports and those whose lease ran out with tries left. An agent without native
  // options gets only exports with no 'recording' block, at most 60 fps and 1920 wide; a missing
  // fps or width counts as 0, so it passes. Sources, first person and the voice options need the
  // playlist capability. The last NOT EXISTS allows one live lease over all exports: while one
  // agent records, or its cancellation is pending under a live lease, others get 204.
  auto picked = tx->QueryRow(
      ctx,
      "SELECT e.id, e.demo_id, e.spec, e.clips, encode(e.lease_token_hash, 'hex') FROM exports e JOIN demos d "
      "ON d.id = e.demo_id WHERE NOT d.deleted "
      "AND (e.status = 'waiting_recorder' OR (e.status = 'recording' AND coalesce(e.lease_until <= now(), true) "
      "AND e.attempts < 3)) "
      "AND ($1::boolean OR NOT e.spec ? 'viewConfig') "
      "AND ($2::boolean OR (NOT e.spec ? 'recording' AND coalesce((e.spec->>'fps')::int, 0) <= 60 AND "
      "coalesce((e.spec->>'width')::int, 0) <= 1920)) "
      "AND ($3::boolean OR (NOT e.spec ? 'sources' AND NOT (coalesce(e.spec->'recording', '{}'::jsonb) ?| "
      "array['firstPerson', 'voiceTeammates', 'voiceOpponents']))) "
      "AND NOT EXISTS (SELECT 1 FROM export_sources es JOIN demos sd ON sd.id = es.demo_id WHERE es.export_id = e.id "
      "AND sd.deleted) "
      "AND NOT EXISTS (SELECT 1 FROM exports o JOIN demos od ON od.id = o.demo_id WHERE NOT od.deleted AND "
      "o.status IN ('recording', 'cancelling') AND o.lease_until > now()) "
      "ORDER BY e.created_at, e.id LIMIT 1 FOR UPDATE OF e SKIP LOCKED",
      {caps.view_configs, caps.native_options, caps.playlist});
  if (!picked.ok()) {
    if (!picked.status().IsNotFound()) return picked.status();
    // Committed although nothing was picked, to keep the presence and the expired leases settled
    // above.
    st = tx->Commit(ctx);
    if (!st.ok()) return st;
    NoContent(w);
    return Status::OK();
  }
  std::string id = picked->Text(0), demo_id = picked->Text(1);
  ordered_json spec = ordered_json::parse(picked->Json(2).dump());
  ordered_json claim;
  claim["id"] = id;
  claim["spec"] = spec;
  claim["clips"] = ordered_json::parse(picked->Json(3).dump());
  // An export with a source list gets only the list; the agent then asks RecordSource for each
  // demo's download. Otherwise the single demo's details are merged into the top level of the
  // claim.
  if (spec.contains("sources") && spec["sources"].is_array() && !spec["sources"].empty()) {
    claim["sources"] = spec["sources"];
  } else {
    auto source = NativeSource(s, ctx, &*tx, demo_id);
    if (!source.ok()) return source.status();
    for (auto& [k, v] : source->items()) claim[k] = v;
  }
  std::string lease = crypto::Token();
  // The pick already locked this row, so the id alone is enough here. The new hash replaces the
  // old one, which ends the earlier token for good.
  auto leased = tx->Exec(ctx,
                         "UPDATE exports SET status = 'recording', attempts = attempts + 1, progress = 1, error = '', "
                         "lease_token_hash = decode($2, 'hex'), lease_until = now() + interval '10 minutes' "
                         "WHERE id = $1",
                         {id, crypto::HexEncode(crypto::Sha256(lease))});
  if (!leased.ok()) return leased.status();
  // What an earlier attempt uploaded is not part of this one: it goes once
  // that attempt's signed upload URLs have run out.
  if (auto earlier = picked->OptText(4); earlier && earlier->size() >= 24) {
    auto job = s.jobs->Insert(ctx, *tx, kind::kRemoveCancelledNativeExport,
                              {{"prefix", NativePrefix(demo_id, id, *earlier)}}, RemoveCancelledNativeOptions(true));
    if (!job.ok()) return job.status();
  }
  claim["lease"] = lease;
  // Committed before the answer is written, so an agent never holds a lease the database did not
  // keep. If the answer is lost, the lease runs out after 10 minutes and the export can be claimed
  // again while tries remain.
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  WriteJSON(w, 200, claim);
  return Status::OK();
}

// Heartbeat and failure report in one: an empty error renews the lease for 10 minutes, any other
// text ends it.
Status RecordProgress(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  json body;
  Status st = Decode(req, &body, {{"progress", JsonType::kInt}, {"error", JsonType::kString, kMsgBadProgress},
                                  {"permanent", JsonType::kBool}});
  if (!st.ok()) return st;
  // A missing number reads as 0, which is harmless because the update never lowers the stored
  // progress.
  int64_t progress = body.contains("progress") && body["progress"].is_number_integer() ? body["progress"].get<int64_t>()
                                                                                        : 0;
  std::string error = body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
  bool permanent = body.contains("permanent") && body["permanent"].is_boolean() && body["permanent"].get<bool>();
  // 100 is refused because only RecordComplete sets it. The length is tested before trimming, so
  // surrounding spaces count too.
  if (error.size() > kMaxErrorBytes || progress < 0 || progress > 99) return ApiError(400, kMsgBadProgress);
  // An error made only of spaces becomes empty here and so counts as plain progress.
  error = Trim(error);

  const ContextPtr& ctx = req.context();
  Capabilities caps = ReadCapabilities(s, req);
  std::string id(req.Param("id")), hash_hex = LeaseHash(req);
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  st = WritePresence(ctx, *tx, caps.view_configs, false, caps.native_options);
  if (!st.ok()) return st;
  // With 40 stored, a report of 25 leaves 40. An error gives 'failed' when permanent or on the
  // third attempt, else 'waiting_recorder' for another claim. The lease_until CASE has no ELSE, so
  // an error sets it to NULL and kLeased stops matching at once. The hash stays, which lets the
  // next Claim find and remove this attempt's uploads.
  auto updated = tx->Query(ctx,
                           std::string("UPDATE exports e SET progress = greatest(e.progress, $3::int), error = $4, "
                                       "status = CASE WHEN $4 = '' THEN 'recording' WHEN $5::boolean OR e.attempts >= 3 "
                                       "THEN 'failed' ELSE 'waiting_recorder' END, lease_until = CASE WHEN $4 = '' "
                                       "THEN now() + interval '10 minutes' END FROM demos d WHERE ") + kLeased +
                               " RETURNING e.status, e.demo_id",
                           {id, hash_hex, progress, error, permanent});
  if (!updated.ok()) return updated.status();
  // No row means the lease expired, was replaced or was cancelled, or a demo was deleted. The
  // rollback drops the presence write as well.
  if (updated->size() != 1) {
    st = tx->Rollback(ctx);
    if (!st.ok()) return st;
    return LeaseError(s, ctx, id, hash_hex);
  }
  // A failed export is never recorded under this lease again (a retry starts
  // a new one): what it uploaded goes.
  if ((*updated)[0].Text(0) == export_status::kFailed) {
    st = QueueLeaseCleanup(ctx, s, *tx, (*updated)[0].Text(1), id, hash_hex);
    if (!st.ok()) return st;
  }
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  NoContent(w);
  return Status::OK();
}

// Signs a URL only; the video goes from the agent to storage without passing through this server.
// RecordComplete later checks what arrived.
Status RecordUpload(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto leased = LeasedExport(s, req);
  if (!leased.ok()) return leased.status();
  json body;
  Status st = Decode(req, &body, {{"file", JsonType::kInt}});
  if (!st.ok()) return st;
  // File numbers start at 1, so a missing one reads as 0 and is refused. With three files, 1 to 3
  // are accepted and 1 means files[0].
  int64_t file = body.contains("file") && body["file"].is_number_integer() ? body["file"].get<int64_t>() : 0;
  if (file < 1 || file > static_cast<int64_t>(leased->files.size())) return ApiError(400, kMsgBadFileNumber);
  // The content type given here is the one RecordComplete insists on.
  std::string url = s.s3->store().PresignPut(leased->files[file - 1].key, "video/mp4", kSignedFor);
  WriteJSON(w, 200, ordered_json{{"url", url}});
  return Status::OK();
}

Status RecordSource(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto leased = LeasedExport(s, req);
  if (!leased.ok()) return leased.status();
  json body;
  Status st = Decode(req, &body, {{"demoId", JsonType::kString}});
  if (!st.ok()) return st;
  std::string demo_id = body.value("demoId", "");
  bool listed = false;
  // Limits the lease to the demos its export lists; without this, one lease would open any ready
  // demo. An export with no source list matches nothing and is refused.
  for (const auto& src : leased->spec.sources) listed = listed || (!demo_id.empty() && src.demo_id == demo_id);
  if (!listed) return RecorderDenied();
  auto source = NativeSource(s, req.context(), nullptr, demo_id);
  if (!source.ok()) return source.status();
  WriteJSON(w, 200, *source);
  return Status::OK();
}

// Checks the versions and every file before it changes the row. A 400 therefore leaves the lease
// as it was, and the agent can upload what is missing and call again while the lease lasts.
Status RecordComplete(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto leased = LeasedExport(s, req);
  if (!leased.ok()) return leased.status();
  json body;
  Status st = Decode(req, &body, {{"cs2", JsonType::kString, kMsgNeedVersions},
                                  {"hlae", JsonType::kString, kMsgNeedVersions},
                                  {"ffmpeg", JsonType::kString, kMsgNeedVersions}});
  if (!st.ok()) return st;
  ordered_json meta;
  for (const char* tool : {"cs2", "hlae", "ffmpeg"}) {
    std::string v = body.value(tool, "");
    // Trimming only decides whether the text is blank; the version is stored as it was sent.
    if (Trim(v).empty() || v.size() > kMaxVersionBytes) return ApiError(400, kMsgNeedVersions);
    meta[tool] = v;
  }
  const ContextPtr& ctx = req.context();
  for (auto& f : leased->files) {
    // Size and type come from storage, not from the agent's word. The size is kept in the file
    // entry, which is then used for the reservation and the stored output.
    auto info = s.s3->store().HeadObject(ctx, f.key);
    if (!info.ok()) {
      // A missing object can show up as NotFound or as a remote 404. Both mean the agent has not
      // finished uploading; other storage errors are passed on unchanged.
      bool missing = info.status().IsNotFound() || (info.status().IsRemote() && info.status().http_status() == 404);
      if (missing) return ApiError(400, kMsgRecordingIncomplete);
      return info.status();
    }
    if (info->size < kMinVideoBytes || info->size > kMaxVideoBytes) return ApiError(400, kMsgRecordingIncomplete);
    if (info->content_type != "video/mp4") return ApiError(400, kMsgRecordingNotMp4);
    f.bytes = info->size;
  }
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  // Done in the same transaction as the update below, which stores the returned total as
  // output_bytes.
  auto total = ReserveExportResult(ctx, s, *tx, leased->demo_id, leased->files);
  if (!total.ok()) {
    if (total.status().IsRefused()) {
      // Nothing of a refused result is kept: the agent's uploads under this
      // lease go, so they cannot linger outside the owner's quota.
      Status removed = s.s3->RemovePrefix(ctx, NativePrefix(leased->demo_id, leased->id, leased->hash_hex));
      // A failed removal is only logged, so the agent still gets the refusal itself.
      if (!removed.ok()) log::Warn("remove refused recording", {{"export", leased->id}, {"error", removed.ToString()}});
    }
    return total.status();
  }
  // Tests kLeased again, since the lease may have expired or been cancelled during the storage
  // checks. Clearing the hash retires the token: repeating a successful completion gets 401.
  auto updated = tx->Exec(ctx,
                          std::string("UPDATE exports e SET output = $3::jsonb, status = 'ready', progress = 100, "
                                      "error = '', recorder_meta = $4::jsonb, lease_until = NULL, "
                                      "lease_token_hash = NULL, output_bytes = $5 FROM demos d WHERE ") + kLeased,
                          {leased->id, leased->hash_hex, OutputFilesJson(leased->files).dump(), meta.dump(), *total});
  if (!updated.ok()) return updated.status();
  if (*updated != 1) {
    // Also undoes what the reservation wrote in this transaction, so a lost lease takes up no
    // space.
    st = tx->Rollback(ctx);
    if (!st.ok()) return st;
    return LeaseError(s, ctx, leased->id, leased->hash_hex);
  }
  st = tx->Commit(ctx);
  if (!st.ok()) return st;
  NoContent(w);
  return Status::OK();
}

// Frees the recorder at once; otherwise Claim holds back other exports until the cancelled lease
// runs out. 'cancelled' is accepted too, because Claim may have ended the lease already. The hash
// is cleared, so a second acknowledgement gets 401.
Status RecordCancelAck(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  auto updated = s.db->Exec(req.context(),
                            "UPDATE exports SET status = 'cancelled', lease_until = NULL, lease_token_hash = NULL "
                            "WHERE id = $1 AND status IN ('cancelling', 'cancelled') AND "
                            "lease_token_hash = decode($2, 'hex')",
                            {std::string(req.Param("id")), LeaseHash(req)});
  if (!updated.ok()) return updated.status();
  if (*updated != 1) return RecorderDenied();
  NoContent(w);
  return Status::OK();
}

// Returns up to 20 ids, oldest first, and removes nothing: an id comes back until AckLocalCleanup
// deletes it, and later ones move up as that happens.
Status ListLocalCleanup(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  auto rows = s.db->Query(req.context(), "SELECT id FROM export_local_cleanup ORDER BY created_at, id LIMIT 20");
  if (!rows.ok()) return rows.status();
  ordered_json ids = ordered_json::array();
  for (const auto& r : *rows) ids.push_back(r.Text(0));
  WriteJSON(w, 200, ids);
  return Status::OK();
}

// Deleting an id that is already gone is no error, so a repeated acknowledgement also gets 204.
Status AckLocalCleanup(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!RecorderOK(s, req)) return RecorderDenied();
  auto gone = s.db->Exec(req.context(), "DELETE FROM export_local_cleanup WHERE id = $1",
                         {std::string(req.Param("id"))});
  if (!gone.ok()) return gone.status();
  NoContent(w);
  return Status::OK();
}

// With no recorder key set, every field stays false and the database is not asked.
Status RecordingStatus(Server& s, http::Request& req, http::ResponseWriter& w, const std::string&) {
  ordered_json status{{"configured", false}, {"online", false}, {"viewConfigs", false}, {"nativeOptions", false},
                      {"busy", false}};
  if (!s.recorder_key.empty()) {
    // Aggregates without GROUP BY give one row even when no agent was seen, and coalesce turns its
    // nulls into false. The two capabilities are true if any recent agent has them, possibly
    // different agents; busy needs all of them busy, so one busy and one idle row give false.
    auto row = s.db->QueryRow(req.context(),
                              "SELECT count(*) > 0, coalesce(bool_or(view_configs), false), "
                              "coalesce(bool_or(native_options), false), coalesce(bool_and(busy), false) "
                              "FROM recorder_presence WHERE seen_at > now() - interval '90 seconds'");
    if (!row.ok()) return row.status();
    status["configured"] = true;
    status["online"] = row->Bool(0);
    status["viewConfigs"] = row->Bool(1);
    status["nativeOptions"] = row->Bool(2);
    status["busy"] = row->Bool(3);
  }
  WriteJSON(w, 200, status);
  return Status::OK();
}

}  // namespace

// The agent routes are registered with Auth::kNone because their handlers check the recorder key
// themselves, directly or through LeasedExport. A handler added here must do the same before
// anything else.
void RegisterRecorderRoutes(Server& s, Router& r) {
  auto add = [&](const char* pattern, Status (*fn)(Server&, http::Request&, http::ResponseWriter&)) {
    // The server is captured by reference and must outlive the router; fn is copied, since the
    // parameter is gone once add returns.
    r.Handle(pattern, Wrap(s, pattern, Auth::kNone,
                           [&s, fn](http::Request& req, http::ResponseWriter& w, const std::string&) {
                             return fn(s, req, w);
                           }));
  };
  add("POST /api/recorder/claim", Claim);
  add("POST /api/recorder/{id}/progress", RecordProgress);
  add("POST /api/recorder/{id}/upload", RecordUpload);
  add("POST /api/recorder/{id}/source", RecordSource);
  add("POST /api/recorder/{id}/complete", RecordComplete);
  add("POST /api/recorder/{id}/cancel-ack", RecordCancelAck);
  add("GET /api/recorder/local-cleanup", ListLocalCleanup);
  add("POST /api/recorder/{id}/local-cleanup", AckLocalCleanup);
  // Not an agent route: it goes through HandleOwned and needs no recorder key. The handler ignores
  // its string argument, so the answer does not depend on it.
  HandleOwned(s, r, "GET /api/recording-status", RecordingStatus);
}

}  // namespace korvane::app
