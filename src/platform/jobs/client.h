// JobClient: inserts, cancels and works durable jobs kept in PostgreSQL.
//
// Insertion and cancellation work in every process. A client configured with
// queues and given workers also works jobs once started: per queue it runs at
// most that queue's concurrency of jobs at once, each on a thread of its own
// with a context that ends at the job timeout, on cancellation of the job, or
// when Stop's deadline passes. New jobs are picked up within a second
// (LISTEN/NOTIFY on commit, plus polling); claims use FOR UPDATE SKIP LOCKED,
// so any number of processes can work the same queues.
//
// Liveness and rescue: a working process holds a session advisory lock on its
// own worker id for its whole life, on a connection of its own. Every
// liveness_interval it looks for running jobs of other worker ids whose lock is
// free: their process died (a killed process's session ends with it), so those
// jobs become retryable at once and run again as a new attempt (or are
// discarded when that was their last). A job whose worker lives is never taken
// from it, however long it runs. If this process loses its own lock connection,
// it interrupts its jobs (they are given back) and rejoins under a new id.
//
// Lifetime: the Pool must outlive the client. Thread-safe, except that workers
// must be registered before Start.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/jobs/types.h"
#include "platform/pg/pool.h"
#include "platform/pg/tx.h"
#include "platform/result.h"

namespace korvane::jobs {

class JobRunner;

struct JobClientOptions {
  // Queue name -> jobs worked at once by this process. Empty: the client only
  // inserts and cancels (Start does nothing).
  std::map<std::string, int> queues{};
  // Every job's time limit; its context then ends with DeadlineExceeded.
  std::chrono::milliseconds job_timeout = std::chrono::minutes(30);
  // Polling for due jobs besides notifications (scheduled and retried jobs
  // become due without a notification).
  std::chrono::milliseconds fetch_interval = std::chrono::seconds(1);
  // How often running jobs are checked for cancellation by other processes
  // (a notification shortens the wait).
  std::chrono::milliseconds cancel_check_interval = std::chrono::seconds(1);
  // How often other workers' liveness is checked. A dead worker's jobs run
  // again after at most about this long. Tests shorten it.
  std::chrono::milliseconds liveness_interval = std::chrono::minutes(1);
  // Delay before the next attempt after a failed attempt number `attempt`.
  std::function<std::chrono::milliseconds(int attempt)> retry_backoff = DefaultRetryBackoff;
  // Told of every attempt this process finished and recorded: the job's
  // kind, how it ended ("completed", "retried", "failed", "cancelled" or
  // "interrupted" by a stop), the attempt's number and its seconds. Called on
  // the job's thread; keep it cheap.
  std::function<void(const std::string& kind, const char* outcome, int attempt, double seconds)> on_attempt{};
  // Told how many running jobs of dead workers this process put back.
  std::function<void(int64_t jobs)> on_rescued{};
};

class JobClient {
 public:
  JobClient(pg::Pool& pool, JobClientOptions options);
  // If still working: cancels running jobs at once and waits for them.
  ~JobClient();
  JobClient(const JobClient&) = delete;
  JobClient& operator=(const JobClient&) = delete;

  // Adds the worker for `kind`. InvalidArgument for a second worker of the
  // same kind, an empty kind or function, or after Start.
  Status RegisterWorker(const std::string& kind, WorkFn work);

  // Starts working when queues are configured (else does nothing and returns
  // OK). Fails when the database cannot be reached, a queue's concurrency is
  // not positive, no worker is registered, or Start was called before. When
  // `ctx` ends the client stops fetching new jobs; running jobs continue until
  // Stop.
  Status Start(const ContextPtr& ctx);
  // Stops fetching, waits for running jobs until shortly before `deadline`,
  // then cancels their contexts and waits for them to return until
  // `deadline`, no longer. Interrupted jobs are given back without counting
  // the attempt. Returns false when jobs were still running at the deadline:
  // they are left behind (with the client's internals, which are then never
  // freed), and the process should end soon, after which another worker
  // rescues them. Idempotent; no-op (true) if never started.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  // True between a successful working Start and Stop (readiness checks).
  bool Running() const;

  // Inserts a job inside the caller's open transaction: it exists exactly when
  // the transaction commits. InvalidArgument for an empty kind or queue,
  // max_attempts below 1, or args that are neither a JSON object nor null (null
  // is stored as {}).
  Result<InsertResult> Insert(const ContextPtr& ctx, pg::Tx& tx, std::string_view kind, const nlohmann::json& args,
                              const InsertOptions& options = {});
  // Inserts a job on its own.
  Result<InsertResult> Insert(const ContextPtr& ctx, std::string_view kind, const nlohmann::json& args,
                              const InsertOptions& options = {});

  // Cancels an unfinished job; a worker running it (in any process) sees its
  // context cancelled within about a second. Returns whether the job was
  // unfinished.
  Result<bool> CancelById(const ContextPtr& ctx, int64_t id);
  // Inside the caller's transaction, cancels every unfinished job of one of
  // `kinds` whose args contain `containing` (jsonb @>). Returns how many.
  Result<int64_t> CancelMatching(const ContextPtr& ctx, pg::Tx& tx, const std::vector<std::string>& kinds,
                                 const nlohmann::json& containing);

 private:
  pg::Pool& pool_;
  const JobClientOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, WorkFn> workers_;  // guarded by mu_; frozen by Start
  std::unique_ptr<JobRunner> runner_;      // guarded by mu_
  bool started_ = false;                   // guarded by mu_
};

}  // namespace korvane::jobs
