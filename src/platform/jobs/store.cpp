#include "platform/jobs/store.h"

#include "platform/pg/tx.h"

namespace korvane::jobs::store {

namespace {

constexpr int kInsertTries = 5;
const nlohmann::json kEmptyObject = nlohmann::json::object();

// The guard on every update a worker makes to its own job.
constexpr std::string_view kOwnedByWorker = " WHERE id = $1 AND state = 'running' AND worker_id = $2 AND attempt = $3";

// One entry appended to `errors`; `$4` is the error text.
constexpr std::string_view kAppendError =
    "errors = errors || jsonb_build_array(jsonb_build_object('attempt', attempt, 'at', now(), 'error', $4::text))";

std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

Job ReadJob(const pg::Row& row) {
  Job job;
  job.id = row.Int64("id");
  job.kind = row.Text("kind");
  job.queue = row.Text("queue");
  job.args = row.Json("args");
  job.attempt = row.Int32("attempt");
  job.max_attempts = row.Int32("max_attempts");
  job.created_at = row.Time("created_at");
  job.scheduled_at = row.Time("scheduled_at");
  job.errors = row.Json("errors");
  return job;
}

Status Update(const ContextPtr& ctx, pg::Pool& pool, const std::string& sql, const Job& job, int worker_id,
              std::string_view text) {
  pg::Params params{job.id, worker_id, job.attempt};
  if (sql.find("$4") != std::string::npos) params.emplace_back(text);
  return pool.Exec(ctx, sql, params).status();
}

}  // namespace

std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

Result<InsertResult> Insert(const ContextPtr& ctx, pg::Connection& conn, std::string_view kind,
                            const nlohmann::json& args, const InsertOptions& options) {
  if (kind.empty()) return Status::InvalidArgument("job kind is empty");
  if (options.queue.empty()) return Status::InvalidArgument("job queue is empty");
  if (options.max_attempts < 1) return Status::InvalidArgument("job max_attempts must be at least 1");
  if (!args.is_object() && !args.is_null()) return Status::InvalidArgument("job args must be a JSON object");
  const nlohmann::json& object = args.is_null() ? kEmptyObject : args;
  // ON CONFLICT waits for a concurrent inserter of an equal unique job and
  // then skips, so the caller's transaction never aborts on a duplicate.
  static const std::string insert = Sql({
      "WITH ins AS ("
      " INSERT INTO queue_jobs (kind, queue, args, state, max_attempts, scheduled_at, unique_key)"
      " VALUES ($1, $2, $3::jsonb,"
      "  CASE WHEN $4::timestamptz > now() THEN 'scheduled' ELSE 'available' END,"
      "  $5, coalesce($4::timestamptz, now()),"
      "  CASE WHEN $6::bool THEN md5($3::jsonb::text) END)"
      " ON CONFLICT (kind, unique_key) WHERE unique_key IS NOT NULL AND state IN ",
      kUnfinishedStatesSql,
      " DO NOTHING RETURNING id)"
      " SELECT id, pg_notify('", kChannel, "', $2) FROM ins"});
  static const std::string existing = Sql({
      "SELECT id FROM queue_jobs WHERE kind = $1 AND unique_key = md5($2::jsonb::text) AND state IN ",
      kUnfinishedStatesSql, " ORDER BY id LIMIT 1"});
  for (int i = 0; i < kInsertTries; ++i) {
    auto rows = conn.Query(ctx, insert,
                           {kind, options.queue, object, options.scheduled_at, options.max_attempts, options.unique});
    if (!rows.ok()) return rows.status().WithContext("insert job");
    if (!rows->empty()) return InsertResult{(*rows)[0].Int64(0), false};
    auto row = conn.QueryRow(ctx, existing, {kind, object});
    if (row.ok()) return InsertResult{row->Int64(0), true};
    if (!row.status().IsNotFound()) return row.status().WithContext("insert job");
    // The equal job finished between the two statements: insert again.
  }
  return Status::Internal("insert job: unique job kept changing");
}

Result<std::vector<Job>> Claim(const ContextPtr& ctx, pg::Pool& pool, std::string_view queue,
                               const std::vector<std::string>& kinds, int limit, int worker_id) {
  static const std::string sql =
      "WITH picked AS ("
      " SELECT id FROM queue_jobs"
      " WHERE queue = $1 AND kind = ANY($2::text[])"
      "  AND state IN ('available', 'scheduled', 'retryable') AND scheduled_at <= now()"
      " ORDER BY scheduled_at, id LIMIT $3 FOR UPDATE SKIP LOCKED)"
      " UPDATE queue_jobs j SET state = 'running', attempt = j.attempt + 1, attempted_at = now(), worker_id = $4"
      " FROM picked WHERE j.id = picked.id"
      " RETURNING j.id, j.kind, j.queue, j.args, j.attempt, j.max_attempts, j.created_at, j.scheduled_at, j.errors";
  auto rows = pool.Query(ctx, sql, {queue, TextArray(kinds), limit, worker_id});
  if (!rows.ok()) return rows.status().WithContext("claim jobs");
  std::vector<Job> jobs;
  for (pg::Row row : *rows) jobs.push_back(ReadJob(row));
  return jobs;
}

Status Complete(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id) {
  static const std::string sql =
      Sql({"UPDATE queue_jobs SET state = 'completed', finalized_at = now()", kOwnedByWorker});
  return Update(ctx, pool, sql, job, worker_id, "");
}

Status Fail(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view error,
            std::chrono::milliseconds backoff) {
  static const std::string sql = Sql({
      "UPDATE queue_jobs SET"
      " state = CASE WHEN attempt >= max_attempts THEN 'discarded' ELSE 'retryable' END,"
      " scheduled_at = CASE WHEN attempt >= max_attempts THEN scheduled_at"
      "  ELSE now() + make_interval(secs => $5::float8) END,"
      " finalized_at = CASE WHEN attempt >= max_attempts THEN now() END, ",
      kAppendError, kOwnedByWorker});
  return pool
      .Exec(ctx, sql, {job.id, worker_id, job.attempt, error, static_cast<double>(backoff.count()) / 1000.0})
      .status();
}

Status Postpone(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view error,
                std::chrono::milliseconds backoff) {
  static const std::string sql = Sql({
      "UPDATE queue_jobs SET state = 'retryable', scheduled_at = now() + make_interval(secs => $5::float8),"
      " errors = errors || jsonb_build_array(jsonb_build_object('attempt', attempt, 'at', now(), 'error', $4::text,"
      " 'uncounted', true)), attempt = attempt - 1",
      kOwnedByWorker});
  return pool
      .Exec(ctx, sql, {job.id, worker_id, job.attempt, error, static_cast<double>(backoff.count()) / 1000.0})
      .status();
}

Status CancelOwn(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view reason) {
  static const std::string sql =
      Sql({"UPDATE queue_jobs SET state = 'cancelled', finalized_at = now(), ", kAppendError, kOwnedByWorker});
  return Update(ctx, pool, sql, job, worker_id, reason);
}

Status Release(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view reason) {
  static const std::string sql = Sql({"UPDATE queue_jobs SET state = 'available', scheduled_at = now(), ",
                                      kAppendError, ", attempt = attempt - 1", kOwnedByWorker});
  return Update(ctx, pool, sql, job, worker_id, reason);
}

Result<bool> CancelById(const ContextPtr& ctx, pg::Pool& pool, int64_t id) {
  static const std::string sql = Sql({
      "WITH c AS (UPDATE queue_jobs SET state = 'cancelled', finalized_at = now()"
      " WHERE id = $1 AND state IN ", kUnfinishedStatesSql, " RETURNING id)"
      " SELECT id, pg_notify('", kChannel, "', 'cancel') FROM c"});
  auto rows = pool.Query(ctx, sql, {id});
  if (!rows.ok()) return rows.status().WithContext("cancel job");
  return !rows->empty();
}

Result<int64_t> CancelMatching(const ContextPtr& ctx, pg::Connection& conn, const std::vector<std::string>& kinds,
                               const nlohmann::json& containing) {
  static const std::string sql = Sql({
      "WITH c AS (UPDATE queue_jobs SET state = 'cancelled', finalized_at = now()"
      " WHERE kind = ANY($1::text[]) AND args @> $2::jsonb AND state IN ", kUnfinishedStatesSql,
      " RETURNING id)"
      " SELECT count(*), (SELECT count(*) FROM (SELECT pg_notify('", kChannel,
      "', 'cancel') FROM c LIMIT 1) n) FROM c"});
  auto row = conn.QueryRow(ctx, sql, {TextArray(kinds), containing});
  if (!row.ok()) return row.status().WithContext("cancel matching jobs");
  return row->Int64(0);
}

Result<std::vector<int64_t>> StillRunning(const ContextPtr& ctx, pg::Pool& pool, const std::vector<int64_t>& ids,
                                          int worker_id) {
  std::string array = "{";
  for (size_t i = 0; i < ids.size(); ++i) array += (i ? "," : "") + std::to_string(ids[i]);
  array += "}";
  auto rows = pool.Query(ctx, "SELECT id FROM queue_jobs WHERE id = ANY($1::bigint[]) AND state = 'running'"
                         " AND worker_id = $2", {array, worker_id});
  if (!rows.ok()) return rows.status();
  std::vector<int64_t> out;
  for (pg::Row row : *rows) out.push_back(row.Int64(0));
  return out;
}

Result<int64_t> RescueDeadWorkers(const ContextPtr& ctx, pg::Pool& pool, int self) {
  auto workers = pool.Query(ctx, "SELECT DISTINCT worker_id FROM queue_jobs WHERE state = 'running'"
                            " AND worker_id IS DISTINCT FROM $1", {self});
  if (!workers.ok()) return workers.status().WithContext("find running workers");
  // A job that was running when the database server (re)started lost its
  // worker's session lock to the restart, not to its worker's death: it runs
  // again uncounted, within the bound of such retries.
  static const std::string release = Sql({
      "WITH f AS (SELECT id, attempted_at < pg_postmaster_start_time() AND (SELECT count(*) FROM"
      "  jsonb_array_elements(CASE WHEN jsonb_typeof(errors) = 'array' THEN errors ELSE '[]' END) e"
      "  WHERE e->>'uncounted' = 'true') < $2 AS free"
      " FROM queue_jobs WHERE state = 'running' AND worker_id = $1 FOR UPDATE),"
      " r AS (UPDATE queue_jobs q SET"
      " state = CASE WHEN NOT f.free AND q.attempt >= q.max_attempts THEN 'discarded' ELSE 'retryable' END,"
      " scheduled_at = now(),"
      " finalized_at = CASE WHEN NOT f.free AND q.attempt >= q.max_attempts THEN now() END,"
      " attempt = CASE WHEN f.free THEN q.attempt - 1 ELSE q.attempt END,"
      " errors = q.errors || jsonb_build_array(CASE WHEN f.free THEN jsonb_build_object('attempt', q.attempt,"
      "  'at', now(), 'error', 'the database restarted while the job ran', 'uncounted', true)"
      "  ELSE jsonb_build_object('attempt', q.attempt, 'at', now(),"
      "  'error', 'the worker process died while running the job') END)"
      " FROM f WHERE q.id = f.id RETURNING q.id)"
      " SELECT count(*), (SELECT count(*) FROM (SELECT pg_notify('", kChannel,
      "', 'rescue') FROM r LIMIT 1) n) FROM r"});
  int64_t rescued = 0;
  for (pg::Row w : *workers) {
    int worker = w.Int32(0);
    auto tx = pg::Tx::Begin(ctx, pool);
    if (!tx.ok()) return tx.status();
    // A transaction lock on the worker's key is free only when no session
    // holds the worker's own session lock, that is, when its process is gone.
    auto free = tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1, $2)", {kWorkerLockClass, worker});
    if (!free.ok()) return free.status();
    if (!free->Bool(0)) continue;
    auto n = tx->QueryRow(ctx, release, {worker, kMaxUncountedRetries});
    if (!n.ok()) return n.status();
    if (Status s = tx->Commit(ctx); !s.ok()) return s;
    rescued += n->Int64(0);
  }
  return rescued;
}

}  // namespace korvane::jobs::store
