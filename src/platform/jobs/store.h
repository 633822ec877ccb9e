// The job queue's statements against queue_jobs. Used by JobClient and its
// runner; application code goes through JobClient.
//
// Every state change of a job that a worker holds is conditioned on the row
// still being `running` for that worker and attempt, so a job cancelled or
// rescued meanwhile is never overwritten by a stale worker. Plain functions;
// thread-safe as the connection or pool given to them is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jobs/types.h"
#include "platform/pg/pool.h"
#include "platform/result.h"

namespace korvane::jobs::store {

// NOTIFY channel: payload is a queue name after an insert, "cancel" after a
// cancellation, "rescue" after a dead worker's jobs were released.
inline constexpr std::string_view kChannel = "korvane_jobs";
// First key of the two-key session advisory lock a worker process holds on its
// own id for as long as it lives.
inline constexpr int kWorkerLockClass = 730730;

Result<InsertResult> Insert(const ContextPtr& ctx, pg::Connection& conn, std::string_view kind,
                            const nlohmann::json& args, const InsertOptions& options);

// Marks up to `limit` due jobs of `queue` with one of `kinds` as running for
// `worker_id` (FOR UPDATE SKIP LOCKED, so concurrent claimers never collide).
Result<std::vector<Job>> Claim(const ContextPtr& ctx, pg::Pool& pool, std::string_view queue,
                               const std::vector<std::string>& kinds, int limit, int worker_id);

Status Complete(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id);
// Records a failed attempt: retryable after `backoff`, or discarded when it was
// the last attempt.
Status Fail(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view error,
            std::chrono::milliseconds backoff);
// Records an attempt that is not counted (its database connection was lost):
// retryable after `backoff` with the attempt given back, its error marked
// "uncounted".
Status Postpone(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view error,
                std::chrono::milliseconds backoff);
// Ends the job as cancelled by its own worker.
Status CancelOwn(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view reason);
// Gives an interrupted attempt back (the client stopped, or lost its liveness
// lock): available again at once, and the attempt is not counted.
Status Release(const ContextPtr& ctx, pg::Pool& pool, const Job& job, int worker_id, std::string_view reason);

// Cancels job `id` if unfinished. Returns whether it was.
Result<bool> CancelById(const ContextPtr& ctx, pg::Pool& pool, int64_t id);
// Cancels every unfinished job of `kinds` whose args contain `containing`.
// Returns how many.
Result<int64_t> CancelMatching(const ContextPtr& ctx, pg::Connection& conn, const std::vector<std::string>& kinds,
                               const nlohmann::json& containing);

// Of `ids`, those still running for `worker_id`.
Result<std::vector<int64_t>> StillRunning(const ContextPtr& ctx, pg::Pool& pool, const std::vector<int64_t>& ids,
                                          int worker_id);

// Finds workers other than `self` with running jobs whose liveness lock is
// free (their process is gone) and makes their jobs retryable at once (or
// discarded when that was their last attempt). Returns how many jobs.
Result<int64_t> RescueDeadWorkers(const ContextPtr& ctx, pg::Pool& pool, int self);

// An SQL array literal ({"a","b"}) for a text[] parameter.
std::string TextArray(const std::vector<std::string>& items);

}  // namespace korvane::jobs::store
