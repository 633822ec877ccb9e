#include "app/maintenance.h"

#include <chrono>

#include "app/exports/export_spec.h"
#include "app/exports/renderer_presence.h"
#include "app/job_kinds.h"
#include "app/server.h"
#include "app/library/storage.h"
#include "app/pipeline/parse_worker.h"
#include "app/pipeline/work_files.h"
#include "platform/jobs/client.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"

namespace korvane::app {

namespace {
void WarnUnlessExpired(const ContextPtr& cycle, const char* message, const Status& st,
                       std::initializer_list<log::Attr> extra = {}) {
  if (st.ok() || cycle->Done()) return;
  std::vector<log::Attr> attrs(extra);
  attrs.emplace_back("error", st.ToString());
  log::Write(log::Level::kWarning, message, attrs);
}
}  // namespace

Status CleanupSessions(Server& s, const ContextPtr& ctx) {
  return s.db
      ->Exec(ctx,
             "DELETE FROM app_sessions WHERE token_hash IN (SELECT token_hash FROM app_sessions "
             "WHERE expires_at <= now() LIMIT 1000 FOR UPDATE SKIP LOCKED)")
      .status();
}

Status ExpireUploads(Server& s, const ContextPtr& ctx) {
  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  auto rows = tx->Query(ctx,
                        "UPDATE demos SET deleted = true WHERE id IN (SELECT id FROM demos WHERE status = 'uploading' "
                        "AND NOT deleted AND created_at < now() - interval '7 days' ORDER BY created_at "
                        "LIMIT 20 FOR UPDATE SKIP LOCKED) RETURNING id");
  if (!rows.ok()) return rows.status();
  for (const auto& row : *rows) {
    auto inserted = s.jobs->Insert(ctx, *tx, kind::kDeleteDemo, {{"id", row.Text(0)}}, DeleteDemoOptions());
    if (!inserted.ok()) return inserted.status();
  }
  return tx->Commit(ctx);
}

Status FailStrandedParses(Server& s, const ContextPtr& ctx) {
  std::string sql =
      "UPDATE demos SET status = 'failed', error = $1 WHERE id IN (SELECT d.id FROM demos d "
      "WHERE d.status IN ('parsing', 'queued') AND NOT d.deleted AND NOT EXISTS (SELECT 1 FROM queue_jobs j "
      "WHERE j.kind = $2 AND j.args @> jsonb_build_object('id', d.id) AND j.state IN " +
      std::string(jobs::kUnfinishedStatesSql) +
      ") LIMIT 100 FOR UPDATE SKIP LOCKED) AND status IN ('parsing', 'queued') AND NOT deleted";
  return s.db->Exec(ctx, sql, {std::string(ParseFailedMessage()), std::string(kind::kParseDemo)}).status();
}

Status FailStrandedExports(Server& s, const ContextPtr& ctx) {
  std::string sql =
      "UPDATE exports SET status = 'failed', error = $1 WHERE id IN (SELECT e.id FROM exports e "
      "WHERE e.status IN ('queued', 'exporting', 'retrying') AND coalesce(e.spec->>'mode', '') <> 'native' AND "
      "NOT EXISTS (SELECT 1 FROM queue_jobs j WHERE j.kind = $2 AND j.args @> jsonb_build_object('id', e.id) AND "
      "j.state IN " +
      std::string(jobs::kUnfinishedStatesSql) +
      ") LIMIT 100 FOR UPDATE SKIP LOCKED) AND status IN ('queued', 'exporting', 'retrying')";
  return s.db->Exec(ctx, sql, {std::string(kMsgTacticalFailed), std::string(kind::kExportTactical)}).status();
}

Status PurgeDuplicates(Server& s, const ContextPtr& ctx) {
  auto rows = s.db->Query(ctx,
                          "SELECT id FROM demos WHERE purge_pending AND status = 'duplicate' "
                          "ORDER BY created_at LIMIT 20");
  if (!rows.ok()) return rows.status();
  for (const auto& row : *rows) {
    Status st = RemoveDuplicateFiles(s, ctx, row.Text(0));
    if (!st.ok()) return st;
  }
  return Status::OK();
}

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point previous,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period) {
  auto next = previous + period;
  if (next > now) return next;
  // Ticks missed while a cycle overran are dropped, not run back to back.
  return next + ((now - next) / period + 1) * period;
}

namespace {
constexpr const char* kTargets = R"SQL(
SELECT kind, id, keys FROM (
  SELECT 'demo' AS kind, d.id,
         COALESCE((SELECT array_agg(object_key ORDER BY from_ms) FROM replay_segments WHERE demo_id = d.id), '{}') AS keys
    FROM demos d WHERE d.status = 'ready' AND NOT d.deleted AND d.replay_bytes IS NULL
  UNION ALL
  SELECT 'export', e.id,
         COALESCE((SELECT array_agg(o->>'key') FROM jsonb_array_elements(e.output) o), '{}')
    FROM exports e WHERE e.status = 'ready' AND e.output_bytes IS NULL
  UNION ALL
  SELECT 'tutorial', t.id, ARRAY[t.object_key] FROM utility_tutorials t WHERE t.bytes IS NULL
) targets
WHERE kind || ':' || id > $1
ORDER BY kind, id
LIMIT 12
)SQL";

constexpr const char* kFill[] = {
    "UPDATE demos SET replay_bytes = $2 WHERE id = $1 AND replay_bytes IS NULL",
    "UPDATE exports SET output_bytes = $2 WHERE id = $1 AND output_bytes IS NULL",
    "UPDATE utility_tutorials SET bytes = $2 WHERE id = $1 AND bytes IS NULL",
};

std::vector<std::string> ParseTextArray(const std::string& text);
}  // namespace

std::string BackfillUsage(Server& s, const ContextPtr& ctx, const std::string& cursor) {
  auto rows = s.db->Query(ctx, kTargets, {cursor});
  if (!rows.ok()) return cursor;
  if (rows->empty()) return "";
  std::string last;
  for (const auto& row : *rows) {
    std::string kind = row.Text(0), id = row.Text(1);
    last = kind + ":" + id;
    int64_t total = 0;
    bool sized = true;
    for (const auto& key : ParseTextArray(row.Text(2))) {
      auto head = s.s3->store().HeadObject(ctx, key);
      if (!head.ok()) {
        sized = false;
        break;
      }
      total += head->size;
    }
    if (!sized) continue;
    int which = kind == "demo" ? 0 : kind == "export" ? 1 : 2;
    auto done = s.db->Exec(ctx, kFill[which], {id, total});
    if (!done.ok() && !ctx->Done()) {
      log::Warn("storage usage backfill failed", {{"kind", kind}, {"error", done.status().ToString()}});
    }
  }
  return last;
}

namespace {
// Reads PostgreSQL's text form of a text[] value: {a,"b c",NULL}.
std::vector<std::string> ParseTextArray(const std::string& text) {
  std::vector<std::string> out;
  if (text.size() < 2) return out;
  size_t i = 1;
  while (i < text.size() - 1) {
    std::string item;
    bool quoted = text[i] == '"';
    if (quoted) {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        item += text[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < text.size() - 1 && text[i] != ',') item += text[i++];
    }
    if (quoted || item != "NULL") out.push_back(item);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}
}  // namespace

void RunMaintenance(Server& s, const ContextPtr& ctx) {
  using namespace std::chrono_literals;
  std::string cursor;
  auto tick = std::chrono::steady_clock::now();
  while (!ctx->Done()) {
    auto cycle = Context::WithTimeout(ctx, 45s);
    WarnUnlessExpired(cycle, "tactical renderer report failed", s.renderers->Report(cycle));
    WarnUnlessExpired(cycle, "session cleanup failed", CleanupSessions(s, cycle));
    WarnUnlessExpired(cycle, "upload cleanup failed", ExpireUploads(s, cycle));
    // A bucket aborts abandoned multipart uploads by its lifecycle rule; the
    // folder store is told here.
    WarnUnlessExpired(cycle, "abandoned upload cleanup failed",
                      s.s3->store().AbortUploadsOlderThan(cycle, std::chrono::hours(24 * 7)));
    WarnUnlessExpired(cycle, "stranded parse cleanup failed", FailStrandedParses(s, cycle));
    WarnUnlessExpired(cycle, "stranded export cleanup failed", FailStrandedExports(s, cycle));
    WarnUnlessExpired(cycle, "duplicate cleanup failed", PurgeDuplicates(s, cycle));
    // Scratch files of processes that died since (another one may share the
    // work folder); those in use are held.
    RemoveStaleWorkFiles(s.work_dir, 60s);
    cursor = BackfillUsage(s, cycle, cursor);
    auto now = std::chrono::steady_clock::now();
    tick = NextTick(tick, now, 60s);
    ctx->WaitFor(tick - now);
  }
}

}  // namespace korvane::app
