// JobRunner: the working half of JobClient (see client.h for the
// behaviour). One supervising thread fetches jobs, watches for cancellations,
// keeps this process's liveness lock and rescues dead workers' jobs; each job
// runs on a thread of its own. Internal to the job queue.
//
// Thread-safe: Start, Stop and Running may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jobs/client.h"
#include "platform/pg/connection.h"

namespace korvane::jobs {

class JobRunner {
 public:
  // `pool` must outlive the runner.
  JobRunner(pg::Pool& pool, JobClientOptions options, std::map<std::string, WorkFn> workers);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Takes the liveness lock and starts the supervising thread.
  Status Start(const ContextPtr& ctx);
  // See JobClient::Stop. False when the supervising thread was still running
  // at `deadline`; it is then detached and this object must never be freed.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  bool Running() const { return running_.load(); }

 private:
  bool StopBetween(std::chrono::steady_clock::time_point cancel_at, std::chrono::steady_clock::time_point deadline);
  struct Active {
    Job job;
    int worker_id = 0;  // the id the job was claimed under
    ContextPtr ctx;
    std::thread thread;
    bool done = false;         // guarded by mu_
    bool interrupted = false;  // guarded by mu_; stop or lost liveness, not the job's fault
  };

  Status Join(const ContextPtr& ctx);
  void Loop();
  void KeepLiveness(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point* next_attempt);
  void WaitForEvents(bool* wake, bool* cancel_hint);
  void Fetch();
  void Spawn(Job job);
  void Work(Active* active);
  Status Record(const Active& active, const JobOutcome& outcome, bool interrupted);
  void CheckCancelled();
  void Rescue();
  void Reap();
  void InterruptAll();
  size_t ActiveCount();

  pg::Pool& pool_;
  const JobClientOptions options_;
  const std::map<std::string, WorkFn> workers_;
  std::vector<std::string> kinds_;
  ContextPtr start_ctx_;
  // Parent of every job's context; cancelled when Stop's deadline passes.
  const ContextPtr jobs_ctx_ = Context::WithCancel(Context::Background());

  // Used by the supervising thread only (and by Start before it runs).
  std::unique_ptr<pg::Connection> lock_conn_;
  std::atomic<int> worker_id_{0};

  std::mutex stop_mu_;  // serialises Stop calls; held while joining loop_
  std::thread loop_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::unique_ptr<Active>> active_;  // guarded by mu_
  std::map<std::string, int> busy_;                    // guarded by mu_; running jobs per queue
  bool stopping_ = false;                              // guarded by mu_
  bool job_finished_ = false;                          // guarded by mu_
  bool loop_done_ = false;                             // guarded by mu_; the supervisor returned
};

}  // namespace korvane::jobs
