#include "app/job_kinds.h"

#include "app/exports/tactical_worker.h"
#include "app/pipeline/delete_worker.h"
#include "app/recorder/native_dispatch.h"
#include "app/pipeline/parse_worker.h"
#include "app/pipeline/refresh_jobs.h"
#include "app/pipeline/review_worker.h"
#include "app/server.h"
#include "platform/jobs/client.h"

namespace korvane::app {

namespace {
jobs::InsertOptions Options(const char* queue, int attempts, bool unique = false) {
  jobs::InsertOptions o;
  o.queue = queue;
  o.max_attempts = attempts;
  o.unique = unique;
  return o;
}
}  // namespace

jobs::InsertOptions ParseDemoOptions() { return Options("parse", 3); }
jobs::InsertOptions DeleteDemoOptions() { return Options("cleanup", 10); }
jobs::InsertOptions RefreshRosterOptions() { return Options("parse", 3, true); }
jobs::InsertOptions RefreshVisualsOptions() { return Options("parse", 2, true); }
jobs::InsertOptions RefreshReviewOptions() { return Options("review", 2, true); }
jobs::InsertOptions ExportTacticalOptions() { return Options("export", 3); }
jobs::InsertOptions DispatchNativeOptions() { return Options("record", 3); }
jobs::InsertOptions RemoveCancelledNativeOptions(bool after_cancel) {
  auto o = Options("cleanup", after_cancel ? 4 : 5);
  if (after_cancel) o.scheduled_at = std::chrono::system_clock::now() + std::chrono::minutes(6);
  return o;
}

std::unique_ptr<jobs::JobClient> MakeJobClient(Server& s, bool worker) {
  jobs::JobClientOptions options;
  if (worker) {
    options.queues = s.queue_concurrency;
    if (s.metrics) {
      options.on_attempt = [m = s.metrics.get()](const std::string& kind, const char* outcome, int attempt,
                                                 double seconds) { m->JobAttempt(kind, outcome, attempt, seconds); };
      options.on_rescued = [m = s.metrics.get()](int64_t jobs) { m->JobsRescued(jobs); };
    }
  }
  auto client = std::make_unique<jobs::JobClient>(*s.db, options);
  if (worker) {
    client->RegisterWorker(kind::kParseDemo, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return ParseDemoJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kRefreshReview, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return ReviewJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kExportTactical, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return ExportTacticalJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kDispatchNative, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return DispatchNativeJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kRemoveCancelledNativeExport, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return RemoveExportObjectsJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kRefreshRoster, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return RosterJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kRefreshReplayVisuals, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return VisualJob(s, ctx, job);
    });
    client->RegisterWorker(kind::kDeleteDemo, [&s](const ContextPtr& ctx, const jobs::Job& job) {
      return DeleteDemoJob(s, ctx, job);
    });
  }
  return client;
}

}  // namespace korvane::app
