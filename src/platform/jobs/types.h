// The job queue's vocabulary: a job as a worker sees it, what a worker
// answers, and how a job is inserted.
//
// Jobs live in the table queue_jobs of the service's own database. Columns
// other code may read: id, kind, queue, args (jsonb), state, attempt,
// max_attempts, errors (jsonb list of {attempt, at, error}), created_at,
// scheduled_at, attempted_at, finalized_at. Plain value types; thread-safe
// as values are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::jobs {

using TimePoint = std::chrono::system_clock::time_point;

// Job states as stored in queue_jobs.state.
namespace state {
inline constexpr std::string_view kAvailable = "available";  // may run now
inline constexpr std::string_view kPending = "pending";      // reserved; never set by this queue
inline constexpr std::string_view kScheduled = "scheduled";  // inserted to run at scheduled_at
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRetryable = "retryable";  // failed; runs again at scheduled_at
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDiscarded = "discarded";  // failed on its last attempt
}  // namespace state

// The states in which a job still counts as queued or working (and so blocks
// a unique duplicate), as an SQL list.
inline constexpr std::string_view kUnfinishedStatesSql =
    "('available', 'pending', 'scheduled', 'running', 'retryable')";

struct Job {
  int64_t id = 0;
  std::string kind;
  std::string queue;
  nlohmann::json args;
  int attempt = 0;  // 1 on the first run
  int max_attempts = 0;
  TimePoint created_at;
  TimePoint scheduled_at;
  nlohmann::json errors;  // earlier attempts' errors, oldest first
};

// What a worker reports when its job returns.
class JobOutcome {
 public:
  enum class Kind { kSuccess, kError, kCancel };

  // The job is done.
  static JobOutcome Success() { return JobOutcome(Kind::kSuccess, Status::OK()); }
  // This attempt failed: the job runs again after a growing back-off while
  // attempts remain, else it is discarded.
  static JobOutcome Error(Status why) { return JobOutcome(Kind::kError, std::move(why)); }
  // The job ends now as cancelled, without further attempts.
  static JobOutcome Cancel(Status why) { return JobOutcome(Kind::kCancel, std::move(why)); }

  Kind kind() const { return kind_; }
  const Status& status() const { return status_; }

 private:
  JobOutcome(Kind kind, Status status) : kind_(kind), status_(std::move(status)) {}
  Kind kind_;
  Status status_;
};

// A worker: runs one attempt of a job. The context ends when the job times
// out, is cancelled (by id or by a matching cancel), or the client stops; a
// worker should then return promptly. Called on a thread of its own, possibly
// for several jobs at once (up to its queue's concurrency).
using WorkFn = std::function<JobOutcome(const ContextPtr& ctx, const Job& job)>;

struct InsertOptions {
  std::string queue = "default";
  int max_attempts = 25;
  // Not before this time; unset means now.
  std::optional<TimePoint> scheduled_at{};
  // When set, no second job of the same kind and equal args is queued while
  // one is unfinished; Insert then returns the existing job's id. Finished
  // jobs (completed, cancelled, discarded) never block a new one.
  bool unique = false;
};

struct InsertResult {
  int64_t id = 0;
  bool duplicate = false;  // a unique insert found an unfinished equal job
};

// Back-off after a failed attempt: attempt^4 seconds (1 s, 16 s, 81 s, ...)
// plus up to a tenth more at random so retries spread out, capped at a day.
std::chrono::milliseconds DefaultRetryBackoff(int attempt);

// An attempt that failed because the database connection was lost (a
// restart, a failover), or that was running when the database restarted,
// says nothing about the job: it runs again without the attempt being
// counted, at most this many times over the job's life (then such attempts
// count like any other, so a job that keeps breaking its connection ends).
inline constexpr int kMaxUncountedRetries = 10;

// How many attempts of `job` ran again uncounted so far (entries of its
// `errors` marked "uncounted").
int UncountedRetries(const Job& job);
// Whether an attempt of `job` that failed with `why` runs again uncounted.
bool RetriesWithoutCounting(const Job& job, const Status& why);
// The wait before the n-th uncounted retry (n from 0): 1 s doubling to 60 s.
std::chrono::milliseconds UncountedRetryBackoff(int n);

}  // namespace korvane::jobs
