#include "platform/jobs/runner.h"

#include <algorithm>
#include <exception>

#include "platform/jobs/store.h"
#include "platform/log.h"

namespace korvane::jobs {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bound on each bookkeeping statement of the supervisor and of job results.
constexpr auto kStatementTimeout = 10s;
// Wait between attempts to take the liveness lock again after losing it.
constexpr auto kRejoinDelay = 5s;
// The supervisor's longest sleep: bounds how late it notices a finished job.
constexpr auto kTick = 100ms;
// At Stop, how long before the deadline running jobs are cancelled so that
// they can be given back in time.
constexpr auto kWindDown = 1s;
// Longest wait between tries to record a job's result.
constexpr auto kRecordRetryMax = 30s;

// "30 min", "90 s" or "500 ms", for error texts.
std::string Describe(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

ContextPtr StatementContext() { return Context::WithTimeout(Context::Background(), kStatementTimeout); }

}  // namespace

JobRunner::JobRunner(pg::Pool& pool, JobClientOptions options, std::map<std::string, WorkFn> workers)
    : pool_(pool), options_(std::move(options)), workers_(std::move(workers)) {
  for (const auto& [kind, fn] : workers_) kinds_.push_back(kind);
}

// Jobs still running are cancelled at once and waited for: the members they
// use go away with this object.
JobRunner::~JobRunner() { StopBetween(Clock::now(), Clock::time_point::max()); }

// Opens the liveness session: a fresh worker id, its session lock, and LISTEN.
Status JobRunner::Join(const ContextPtr& ctx) {
  auto conn = pg::Connection::Open(ctx, pool_.url());
  if (!conn.ok()) return conn.status().WithContext("job worker");
  for (int tries = 0; tries < 3; ++tries) {
    auto id = (*conn)->QueryRow(ctx, "SELECT nextval('queue_worker_ids')::int");
    if (!id.ok()) return id.status().WithContext("job worker id");
    auto locked = (*conn)->QueryRow(ctx, "SELECT pg_try_advisory_lock($1, $2)", {store::kWorkerLockClass, id->Int32(0)});
    if (!locked.ok()) return locked.status().WithContext("job worker lock");
    if (!locked->Bool(0)) continue;  // the sequence wrapped onto a live worker: take the next id
    if (Status s = (*conn)->Listen(ctx, store::kChannel); !s.ok()) return s.WithContext("job worker listen");
    lock_conn_ = std::move(*conn);
    worker_id_ = id->Int32(0);
    return Status::OK();
  }
  return Status::Internal("job worker: no free worker id");
}

Status JobRunner::Start(const ContextPtr& ctx) {
  if (Status s = Join(ctx); !s.ok()) return s;
  start_ctx_ = ctx;
  running_ = true;
  log::Info("job worker started", {{"worker", worker_id_.load()}});
  loop_ = std::thread(&JobRunner::Loop, this);
  return Status::OK();
}

// Jobs still running shortly before the deadline are cancelled, so that they
// can be given back by the deadline.
bool JobRunner::Stop(Clock::time_point deadline) {
  return StopBetween(std::max(Clock::now(), deadline - kWindDown), deadline);
}

bool JobRunner::StopBetween(Clock::time_point cancel_at, Clock::time_point deadline) {
  std::lock_guard<std::mutex> once(stop_mu_);
  if (!loop_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  if (!cv_.wait_until(lock, cancel_at, [this] { return active_.empty(); })) {
    for (auto& [id, active] : active_) active->interrupted = true;
    lock.unlock();
    jobs_ctx_->Cancel();
    lock.lock();
  }
  bool done = true;
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, [this] { return loop_done_; });
  } else {
    done = cv_.wait_until(lock, deadline, [this] { return loop_done_; });
  }
  lock.unlock();
  running_ = false;
  if (!done) {
    log::Warn("job worker stopped with jobs still running at the deadline", {{"worker", worker_id_.load()}});
    loop_.detach();
    return false;
  }
  loop_.join();
  log::Info("job worker stopped", {{"worker", worker_id_.load()}});
  return true;
}

void JobRunner::Loop() {
  auto now = Clock::now();
  auto next_fetch = now, next_cancel_check = now, next_liveness = now, next_rejoin = now;
  bool wake = false, cancel_hint = false;
  while (true) {
    Reap();
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ && active_.empty()) break;
      stopping = stopping_;
    }
    now = Clock::now();
    KeepLiveness(now, &next_rejoin);
    bool alive = lock_conn_ != nullptr;
    if (alive && !stopping && !start_ctx_->Done() && (wake || now >= next_fetch)) {
      Fetch();
      wake = false;
      next_fetch = now + options_.fetch_interval;
    }
    if (ActiveCount() > 0 && (cancel_hint || now >= next_cancel_check)) {
      CheckCancelled();
      cancel_hint = false;
      next_cancel_check = now + options_.cancel_check_interval;
    }
    if (alive && !stopping && now >= next_liveness) {
      Rescue();
      next_liveness = now + options_.liveness_interval;
    }
    WaitForEvents(&wake, &cancel_hint);
  }
  lock_conn_.reset();  // ends the session, releasing the liveness lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_done_ = true;
  }
  cv_.notify_all();
}

// Notices a lost liveness session: our jobs may now be rescued by others, so
// they are interrupted, and we rejoin under a new id.
void JobRunner::KeepLiveness(Clock::time_point now, Clock::time_point* next_attempt) {
  if (lock_conn_ && !lock_conn_->broken()) return;
  if (lock_conn_) {
    log::Error("job worker lost its liveness session; interrupting its jobs", {{"worker", worker_id_.load()}});
    lock_conn_.reset();
    InterruptAll();
  }
  if (now < *next_attempt) return;
  *next_attempt = now + kRejoinDelay;
  if (Status s = Join(StatementContext()); !s.ok()) {
    log::Warn("job worker could not rejoin", {{"error", s.ToString()}});
  } else {
    log::Info("job worker rejoined", {{"worker", worker_id_.load()}});
  }
}

void JobRunner::WaitForEvents(bool* wake, bool* cancel_hint) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (job_finished_) {
      job_finished_ = false;
      *wake = true;  // a slot is free
      return;
    }
    if (!lock_conn_) {
      cv_.wait_for(lock, kTick);
      return;
    }
  }
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
  while (true) {
    auto n = lock_conn_->WaitForNotification(Context::Background(), timeout);
    if (!n.ok() || !n->has_value()) return;  // a broken session is handled by KeepLiveness
    if ((*n)->payload == "cancel") {
      *cancel_hint = true;
    } else {
      *wake = true;
    }
    timeout = std::chrono::milliseconds::zero();  // drain what is queued, then go
  }
}

void JobRunner::Fetch() {
  for (const auto& [queue, concurrency] : options_.queues) {
    int free;
    {
      std::lock_guard<std::mutex> lock(mu_);
      free = concurrency - busy_[queue];
    }
    if (free <= 0) continue;
    auto jobs = store::Claim(StatementContext(), pool_, queue, kinds_, free, worker_id_);
    if (!jobs.ok()) {
      log::Warn("job fetch failed", {{"queue", queue}, {"error", jobs.status().ToString()}});
      continue;
    }
    for (Job& job : *jobs) Spawn(std::move(job));
  }
}

void JobRunner::Spawn(Job job) {
  auto active = std::make_unique<Active>();
  active->worker_id = worker_id_;
  active->ctx = Context::WithTimeout(jobs_ctx_, options_.job_timeout);
  active->job = std::move(job);
  Active* raw = active.get();
  std::lock_guard<std::mutex> lock(mu_);
  ++busy_[raw->job.queue];
  active_[raw->job.id] = std::move(active);
  raw->thread = std::thread(&JobRunner::Work, this, raw);
}

void JobRunner::Work(Active* active) {
  const Job& job = active->job;
  const auto started = Clock::now();
  std::optional<JobOutcome> outcome;
  try {
    outcome = workers_.at(job.kind)(active->ctx, job);
  } catch (const std::exception& e) {
    outcome = JobOutcome::Error(Status::Internal(std::string("worker threw: ") + e.what()));
  } catch (...) {
    outcome = JobOutcome::Error(Status::Internal("worker threw"));
  }
  // A result that could not be written would leave the job `running` under
  // this live session, where no rescue ever reaches it: keep trying, backing
  // off, until it is written or the worker stops. After the session it was
  // claimed under was lost (a database restart) the write still names that
  // session's id: it lands unless another worker rescued the job first, and
  // then it changes nothing.
  auto wait = std::chrono::milliseconds(500);
  while (true) {
    bool interrupted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted = active->interrupted;
    }
    if (Record(*active, *outcome, interrupted).ok()) {
      if (options_.on_attempt) {
        const char* how = outcome->kind() == JobOutcome::Kind::kSuccess  ? "completed"
                          : interrupted                                  ? "interrupted"
                          : outcome->kind() == JobOutcome::Kind::kCancel ? "cancelled"
                          : RetriesWithoutCounting(job, outcome->status()) ? "postponed"
                          : job.attempt >= job.max_attempts              ? "failed"
                                                                         : "retried";
        options_.on_attempt(job.kind, how, job.attempt,
                            std::chrono::duration<double>(Clock::now() - started).count());
      }
      break;
    }
    if (jobs_ctx_->WaitFor(wait)) break;
    wait = std::min<std::chrono::milliseconds>(wait * 2, kRecordRetryMax);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    active->done = true;
    job_finished_ = true;
  }
  cv_.notify_all();
}

Status JobRunner::Record(const Active& active, const JobOutcome& outcome, bool interrupted) {
  const Job& job = active.job;
  auto ctx = StatementContext();
  Status s;
  if (outcome.kind() == JobOutcome::Kind::kSuccess) {
    s = store::Complete(ctx, pool_, job, active.worker_id);
  } else if (interrupted) {
    s = store::Release(ctx, pool_, job, active.worker_id, "interrupted: " + outcome.status().ToString());
  } else if (outcome.kind() == JobOutcome::Kind::kCancel) {
    s = store::CancelOwn(ctx, pool_, job, active.worker_id, outcome.status().ToString());
  } else if (RetriesWithoutCounting(job, outcome.status())) {
    std::string error = outcome.status().ToString();
    log::Warn("job attempt lost its database connection; it runs again uncounted",
              {{"kind", job.kind}, {"id", static_cast<long long>(job.id)}, {"attempt", job.attempt}, {"error", error}});
    s = store::Postpone(ctx, pool_, job, active.worker_id, error, UncountedRetryBackoff(UncountedRetries(job)));
  } else {
    std::string error = outcome.status().ToString();
    if (active.ctx->Err().IsDeadlineExceeded()) error = "job timed out after " + Describe(options_.job_timeout);
    log::Warn("job attempt failed", {{"kind", job.kind}, {"id", static_cast<long long>(job.id)},
                                     {"attempt", job.attempt}, {"error", error}});
    bool last = job.attempt >= job.max_attempts;
    auto backoff = last ? std::chrono::milliseconds::zero() : options_.retry_backoff(job.attempt);
    s = store::Fail(ctx, pool_, job, active.worker_id, error, backoff);
  }
  if (!s.ok()) {
    log::Error("job result not recorded", {{"kind", job.kind}, {"id", static_cast<long long>(job.id)},
                                           {"error", s.ToString()}});
  }
  return s;
}

// Cancels the contexts of our jobs that are no longer running for us in the
// table (cancelled by id or by match, possibly from another process).
void JobRunner::CheckCancelled() {
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, active] : active_) {
      if (!active->done && !active->ctx->Done()) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  auto still = store::StillRunning(StatementContext(), pool_, ids, worker_id_);
  if (!still.ok()) {
    log::Warn("job cancellation check failed", {{"error", still.status().ToString()}});
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int64_t id : ids) {
    if (std::find(still->begin(), still->end(), id) != still->end()) continue;
    auto it = active_.find(id);
    if (it == active_.end() || it->second->done) continue;
    log::Info("job cancelled while running", {{"kind", it->second->job.kind}, {"id", static_cast<long long>(id)}});
    it->second->ctx->Cancel();
  }
}

void JobRunner::Rescue() {
  auto rescued = store::RescueDeadWorkers(StatementContext(), pool_, worker_id_);
  if (!rescued.ok()) {
    log::Warn("job rescue failed", {{"error", rescued.status().ToString()}});
  } else if (*rescued > 0) {
    log::Warn("rescued jobs of a dead worker", {{"jobs", static_cast<long long>(*rescued)}});
    if (options_.on_rescued) options_.on_rescued(*rescued);
  }
}

void JobRunner::Reap() {
  std::vector<std::unique_ptr<Active>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second->done) {
        --busy_[it->second->job.queue];
        finished.push_back(std::move(it->second));
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& active : finished) active->thread.join();
  if (!finished.empty()) cv_.notify_all();  // Stop may be waiting for an empty set
}

void JobRunner::InterruptAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, active] : active_) {
    active->interrupted = true;
    active->ctx->Cancel();
  }
}

size_t JobRunner::ActiveCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return active_.size();
}

}  // namespace korvane::jobs
