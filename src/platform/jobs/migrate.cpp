#include "platform/jobs/migrate.h"

#include <string>
#include <vector>

#include "platform/pg/lock.h"
#include "platform/pg/tx.h"

namespace korvane::jobs {

namespace {

// Serialises migrations of the queue's tables (a number of our own, apart from
// the application's locks).
constexpr int64_t kMigrationLock = 7307300001;

// Steps are appended, never edited: a database records the steps it has run.
const std::vector<std::string>& Steps() {
  static const std::vector<std::string> steps = {
      // 1: jobs, their indexes and the worker id sequence.
      R"sql(
CREATE TABLE queue_jobs (
  id           bigserial PRIMARY KEY,
  kind         text NOT NULL CHECK (char_length(kind) > 0),
  queue        text NOT NULL CHECK (char_length(queue) > 0),
  args         jsonb NOT NULL DEFAULT '{}'::jsonb,
  state        text NOT NULL DEFAULT 'available' CHECK (state IN
                 ('available', 'pending', 'scheduled', 'running', 'retryable',
                  'completed', 'cancelled', 'discarded')),
  attempt      integer NOT NULL DEFAULT 0,
  max_attempts integer NOT NULL CHECK (max_attempts > 0),
  errors       jsonb NOT NULL DEFAULT '[]'::jsonb,
  created_at   timestamptz NOT NULL DEFAULT now(),
  scheduled_at timestamptz NOT NULL DEFAULT now(),
  attempted_at timestamptz,
  finalized_at timestamptz,
  -- md5 of the canonical args text, set only for jobs inserted as unique.
  unique_key   text,
  -- The process working a running job; its liveness is the session advisory
  -- lock (730730, worker_id) held by that process.
  worker_id    integer
);
CREATE INDEX queue_jobs_fetch ON queue_jobs (queue, scheduled_at, id)
  WHERE state IN ('available', 'scheduled', 'retryable');
CREATE INDEX queue_jobs_running ON queue_jobs (worker_id) WHERE state = 'running';
CREATE INDEX queue_jobs_kind ON queue_jobs (kind, id);
CREATE INDEX queue_jobs_args ON queue_jobs USING gin (args jsonb_path_ops);
CREATE UNIQUE INDEX queue_jobs_unique ON queue_jobs (kind, unique_key)
  WHERE unique_key IS NOT NULL
    AND state IN ('available', 'pending', 'scheduled', 'running', 'retryable');
CREATE SEQUENCE queue_worker_ids AS integer CYCLE;
)sql",
  };
  return steps;
}

}  // namespace

int LatestSchemaVersion() { return static_cast<int>(Steps().size()); }

Status MigrateUp(const ContextPtr& ctx, pg::Connection& conn) {
  auto tx = pg::Tx::Begin(ctx, conn);
  if (!tx.ok()) return tx.status().WithContext("job queue migration");
  if (Status s = pg::LockXact(ctx, *tx, kMigrationLock); !s.ok()) return s.WithContext("job queue migration");
  Status s = conn.ExecScript(ctx,
                             "CREATE TABLE IF NOT EXISTS queue_migrations ("
                             " version integer PRIMARY KEY,"
                             " applied_at timestamptz NOT NULL DEFAULT now())");
  if (!s.ok()) return s.WithContext("job queue migration");
  auto current = tx->QueryRow(ctx, "SELECT coalesce(max(version), 0) FROM queue_migrations");
  if (!current.ok()) return current.status().WithContext("job queue migration");
  const auto& steps = Steps();
  for (int version = current->Int32(0) + 1; version <= static_cast<int>(steps.size()); ++version) {
    if (Status st = conn.ExecScript(ctx, steps[version - 1]); !st.ok()) {
      return st.WithContext("job queue migration step " + std::to_string(version));
    }
    auto rec = tx->Exec(ctx, "INSERT INTO queue_migrations (version) VALUES ($1)", {version});
    if (!rec.ok()) return rec.status().WithContext("job queue migration");
  }
  return tx->Commit(ctx).WithContext("job queue migration");
}

}  // namespace korvane::jobs
