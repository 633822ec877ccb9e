#include "platform/jobs/client.h"

#include <vector>

#include "platform/jobs/runner.h"
#include "platform/jobs/store.h"

namespace korvane::jobs {

JobClient::JobClient(pg::Pool& pool, JobClientOptions options) : pool_(pool), options_(std::move(options)) {}

JobClient::~JobClient() = default;  // the runner stops itself (see ~JobRunner)

Status JobClient::RegisterWorker(const std::string& kind, WorkFn work) {
  if (kind.empty() || !work) return Status::InvalidArgument("job worker needs a kind and a function");
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return Status::InvalidArgument("job worker registered after Start: " + kind);
  if (!workers_.emplace(kind, std::move(work)).second) {
    return Status::InvalidArgument("second job worker for kind " + kind);
  }
  return Status::OK();
}

Status JobClient::Start(const ContextPtr& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return Status::InvalidArgument("job client started twice");
  if (options_.queues.empty()) return Status::OK();  // insert-only client
  for (const auto& [queue, concurrency] : options_.queues) {
    if (queue.empty() || concurrency < 1) {
      return Status::InvalidArgument("job queue needs a name and a positive concurrency: " + queue);
    }
  }
  if (workers_.empty()) return Status::InvalidArgument("job client has queues but no workers");
  if (options_.job_timeout <= std::chrono::milliseconds::zero() || !options_.retry_backoff) {
    return Status::InvalidArgument("job client needs a positive job timeout and a retry back-off");
  }
  auto runner = std::make_unique<JobRunner>(pool_, options_, workers_);
  if (Status s = runner->Start(ctx); !s.ok()) return s;
  runner_ = std::move(runner);
  started_ = true;
  return Status::OK();
}

bool JobClient::Stop(std::chrono::steady_clock::time_point deadline) {
  JobRunner* runner;
  {
    // Not held while waiting for jobs, so readiness checks stay answered.
    std::lock_guard<std::mutex> lock(mu_);
    runner = runner_.get();
  }
  if (!runner || runner->Stop(deadline)) return true;  // runner_ is never replaced once set
  // Its threads still run: it is never freed, but stays reachable.
  static auto* left_behind = new std::vector<std::unique_ptr<JobRunner>>();
  static std::mutex left_mu;
  std::scoped_lock lock(mu_, left_mu);
  left_behind->push_back(std::move(runner_));
  return false;
}

bool JobClient::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runner_ && runner_->Running();
}

Result<InsertResult> JobClient::Insert(const ContextPtr& ctx, pg::Tx& tx, std::string_view kind,
                                       const nlohmann::json& args, const InsertOptions& options) {
  return store::Insert(ctx, tx.connection(), kind, args, options);
}

Result<InsertResult> JobClient::Insert(const ContextPtr& ctx, std::string_view kind, const nlohmann::json& args,
                                       const InsertOptions& options) {
  auto lease = pool_.Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return store::Insert(ctx, **lease, kind, args, options);
}

Result<bool> JobClient::CancelById(const ContextPtr& ctx, int64_t id) { return store::CancelById(ctx, pool_, id); }

Result<int64_t> JobClient::CancelMatching(const ContextPtr& ctx, pg::Tx& tx, const std::vector<std::string>& kinds,
                                          const nlohmann::json& containing) {
  return store::CancelMatching(ctx, tx.connection(), kinds, containing);
}

}  // namespace korvane::jobs
