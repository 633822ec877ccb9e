/*
 * Records in the database that this process can render, and tells callers whether any process can.
 * Report and Withdraw keep this process's row, while Available reads the rows of all workers and
 * remembers the answer briefly. The age of a row is written and compared with the database's
 * clock, so differing machine clocks do not matter.
 */
#include "app/exports/renderer_presence.h"

#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/pool.h"

namespace korvane::app {

namespace {
constexpr std::chrono::seconds kKeepAnswer{5};
}  // namespace

// The id is a new token for each object, so a restarted worker writes a new row and its old one
// simply ages out.
RendererPresence::RendererPresence(pg::Pool& db, bool renders_here)
    : db_(db), here_(renders_here), id_(crypto::Token()) {}

Status RendererPresence::Report(const ContextPtr& ctx) {
  if (!here_) return Status::OK();
  auto done = db_.Exec(ctx,
                       "INSERT INTO tactical_renderers (id, seen_at) VALUES ($1, now()) ON CONFLICT (id) DO UPDATE "
                       "SET seen_at = EXCLUDED.seen_at",
                       {id_});
  if (!done.ok()) return done.status();
  // Rows of workers that stopped without withdrawing (killed) go in time.
  auto old = db_.Exec(ctx, "DELETE FROM tactical_renderers WHERE seen_at < now() - interval '1 day'");
  return old.ok() ? Status::OK() : old.status();
}

void RendererPresence::Withdraw(const ContextPtr& ctx) {
  if (!here_) return;
  auto done = db_.Exec(ctx, "DELETE FROM tactical_renderers WHERE id = $1", {id_});
  if (!done.ok()) log::Warn("withdraw tactical renderer", {{"error", done.status().ToString()}});
}

bool RendererPresence::Available(const ContextPtr& ctx) {
  if (here_) return true;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A zero `checked_` means no answer has been kept yet. The mutex is released before the query,
    // so callers do not queue behind a slow database, though several may ask at once.
    if (checked_.time_since_epoch().count() != 0 && now - checked_ < kKeepAnswer) return seen_;
  }
  auto row = db_.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM tactical_renderers WHERE seen_at > now() - make_interval(secs "
                          "=> $1))",
                          {static_cast<int64_t>(kRendererReportFresh.count())});
  bool seen = row.ok() && row->Bool(0);
  if (!row.ok()) {
    if (!ctx->Done()) log::Warn("tactical renderer check", {{"error", row.status().ToString()}});
    return false;  // not kept: the next request asks again
  }
  std::lock_guard<std::mutex> lock(mu_);
  checked_ = now;
  seen_ = seen;
  return seen;
}

}  // namespace korvane::app
