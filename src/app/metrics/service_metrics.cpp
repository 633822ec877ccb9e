/*
 * Collects the service's measurements in one registry, in two ways. Events such as finished
 * requests, jobs, parses and store calls update counters and histograms as they are reported.
 * State that already exists elsewhere, such as the pool, the job queue, the segment cache and the
 * process, is read by callbacks that Watch registers. The constructor sets up the event metrics,
 * so the event methods can rely on their pointers.
 */
#include "app/metrics/service_metrics.h"

#include <chrono>

#include "app/server.h"
#include "platform/context.h"
#include "platform/log.h"
#include "platform/pg/pool.h"
#include "platform/process_stats.h"

namespace korvane::app {

namespace {
// Taking the value as a double lets callers pass integer statistics directly.
std::pair<metrics::Labels, double> One(metrics::Labels labels, double value) { return {std::move(labels), value}; }

// Keeps the status label to six possible values: 404 / 100 is 4 and gives 4xx, while 99 or 600
// gives unknown.
std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "unknown";
  return std::to_string(status / 100) + "xx";
}
}  // namespace

// Two kinds of pointer are kept. Where Add({}) is called here, the member points at the single
// series without labels and can be updated directly. The others point at a family, and the event
// methods pick the series by its labels on each call. All of them point to what the registry
// handed out, so they are of no use without registry_.
ServiceMetrics::ServiceMetrics() {
  requests_ = &registry_.Counter("korvane_http_requests_total", "HTTP requests answered, by route, method and status class");
  request_seconds_ = &registry_.Histogram("korvane_http_request_duration_seconds",
                                          "Time from a request's arrival to its handler's return, by route and method");
  in_flight_ = &registry_.Gauge("korvane_http_requests_in_flight", "Requests being handled").Add({});
  dropped_ = &registry_.Counter("korvane_http_connections_dropped_total",
                                "Connections the server ended itself: address_limit (refused at accept) or "
                                "slow_request (head or body not in time)");
  acquire_wait_ = &registry_.Histogram("korvane_db_pool_acquire_wait_seconds",
                                       "Wait for a database connection from the pool")
                       .Add({}, metrics::LatencyBuckets());
  job_attempts_ = &registry_.Counter("korvane_job_attempts_total",
                                     "Job attempts finished here, by kind and outcome (completed, retried, failed, "
                                     "cancelled, interrupted)");
  job_seconds_ = &registry_.Histogram("korvane_job_duration_seconds", "Duration of job attempts, by kind and outcome");
  rescued_ = &registry_.Counter("korvane_jobs_rescued_total", "Running jobs of dead workers put back by this process")
                  .Add({});
  parse_bytes_ = &registry_.Counter("korvane_parse_bytes_total", "Demo bytes parsed").Add({});
  parse_seconds_ = &registry_.Counter("korvane_parse_seconds_total", "Wall time of published parses").Add({});
  parse_rounds_ = &registry_.Counter("korvane_parse_rounds_total", "Rounds of published parses").Add({});
  parse_frames_ = &registry_.Counter("korvane_parse_frames_total", "Replay frames of published parses").Add({});
  parses_ = &registry_.Counter("korvane_parses_total", "Published parses").Add({});
  store_seconds_ = &registry_.Histogram("korvane_store_request_duration_seconds",
                                        "Object store calls, by operation");
  store_errors_ = &registry_.Counter("korvane_store_errors_total", "Failed object store calls, by operation");
  render_seconds_ = &registry_.Counter("korvane_export_render_seconds_total", "Wall time of tactical renders").Add({});
  video_seconds_ =
      &registry_.Counter("korvane_export_video_seconds_total", "Seconds of video the tactical renders made").Add({});
}

// Each distinct set of labels is a series of its own, so `route` should come from a limited set of
// names, not from raw paths. The histogram carries no status label, which keeps one set of buckets
// per route and method instead of one for each status class too.
void ServiceMetrics::RequestDone(const std::string& route, const std::string& method, int status, double seconds) {
  requests_->Add({{"route", route}, {"method", method}, {"status", StatusClass(status)}}).Increment();
  request_seconds_->Add({{"route", route}, {"method", method}}, metrics::LatencyBuckets()).Observe(seconds);
}

void ServiceMetrics::ConnectionDropped(const char* reason) { dropped_->Add({{"reason", reason}}).Increment(); }

void ServiceMetrics::AcquireWaited(double seconds) { acquire_wait_->Observe(seconds); }

// The unnamed int is accepted but not recorded. Both metrics carry the same kind and outcome
// labels, so counts and durations can be matched in a query.
void ServiceMetrics::JobAttempt(const std::string& kind, const char* outcome, int, double seconds) {
  job_attempts_->Add({{"kind", kind}, {"outcome", outcome}}).Increment();
  job_seconds_->Add({{"kind", kind}, {"outcome", outcome}}, metrics::JobBuckets()).Observe(seconds);
}

void ServiceMetrics::JobsRescued(int64_t jobs) { rescued_->Increment(static_cast<double>(jobs)); }

// These counters must move together, because averages come from dividing one by another. Two
// parses of 20 s and 40 s add 60 to the seconds and 2 to the parses, an average of 30 s.
void ServiceMetrics::Parsed(int64_t bytes, double seconds, int64_t rounds, int64_t frames) {
  parse_bytes_->Increment(static_cast<double>(bytes));
  parse_seconds_->Increment(seconds);
  parse_rounds_->Increment(static_cast<double>(rounds));
  parse_frames_->Increment(static_cast<double>(frames));
  parses_->Increment();
}

// Failed calls are timed as well, so the histogram's count is the total number of calls and the
// error counter can be divided by it: ten calls with one failure give ten observations and one
// error, or 10%. An operation gets its error series at its first failure, so a missing series
// means that none was counted.
void ServiceMetrics::StoreCall(const char* operation, double seconds, bool ok) {
  store_seconds_->Add({{"operation", operation}}, metrics::LatencyBuckets()).Observe(seconds);
  if (!ok) store_errors_->Add({{"operation", operation}}).Increment();
}

// The ratio of the two sums gives the rendering speed: 30 s of work for 60 s of video is twice
// real time.
void ServiceMetrics::Rendered(double render_seconds, double video_seconds) {
  render_seconds_->Increment(render_seconds);
  video_seconds_->Increment(video_seconds);
}

// The callbacks hold a reference to the server, which must outlive their last run. Call this once
// per object, since a second call would register every callback again and report each family
// twice.
void ServiceMetrics::Watch(Server& s) {
  registry_.AddCollector([&s](metrics::Families& out) {
    // Tested at each run and not at registration, so Watch itself does not need the database to be
    // there.
    if (!s.db) return;
    pg::PoolStats st = s.db->Stats();
    // Both samples come from the same snapshot and therefore add up to the open connections: 10
    // open with 3 idle gives 7 in use.
    out.push_back(metrics::GaugeFamily("korvane_db_pool_connections", "Database connections of the pool, by state",
                                       {One({{"state", "idle"}}, st.idle), One({{"state", "in_use"}}, st.open - st.idle)}));
    out.push_back(metrics::GaugeFamily("korvane_db_pool_max_connections", "The pool's size",
                                       {One({}, st.max_connections)}));
    out.push_back(metrics::GaugeFamily("korvane_db_pool_waiters", "Callers waiting for a database connection",
                                       {One({}, st.waiting)}));
    out.push_back(metrics::CounterFamily("korvane_db_statement_timeouts_total",
                                         "Statements the database ended at the statement timeout",
                                         {One({}, st.statement_timeouts)}));
  });
  registry_.AddCollector([&s](metrics::Families& out) {
    // The queue is shared by every process: each reports the whole of it,
    // so dashboards take max() over instances, not sum().
    if (!s.db) return;
    // This query has a deadline of its own, so that a slow database holds up the collection for
    // about two seconds and not indefinitely.
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    auto rows = s.db->Query(ctx, "SELECT queue, kind, state, count(*) FROM queue_jobs GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
    if (!rows.ok()) {
      log::Warn("metrics: job queue depth", {{"error", rows.status().ToString()}});
      // Leaving the family out shows a gap in the graph. Reporting zero would look like an empty
      // queue.
      return;
    }
    std::vector<std::pair<metrics::Labels, double>> samples;
    // GROUP BY returns only combinations that have rows, so a state whose last job is gone loses
    // its sample and does not drop to zero.
    for (const auto& r : *rows) {
      samples.push_back(One({{"queue", r.Text(0)}, {"kind", r.Text(1)}, {"state", r.Text(2)}},
                            static_cast<double>(r.Int64(3))));
    }
    out.push_back(metrics::GaugeFamily("korvane_jobs", "Jobs in the queue, by queue, kind and state", samples));
  });
  registry_.AddCollector([&s](metrics::Families& out) {
    auto c = s.segments.counts();
    // The names must stay in the index order of the cache's hits and misses arrays, and the loop
    // bound must match their number. Otherwise counts would appear under the wrong form.
    static const char* kForms[] = {"decoded", "text", "window"};
    std::vector<std::pair<metrics::Labels, double>> hits, misses;
    for (int f = 0; f < 3; ++f) {
      hits.push_back(One({{"form", kForms[f]}}, static_cast<double>(c.hits[f])));
      misses.push_back(One({{"form", kForms[f]}}, static_cast<double>(c.misses[f])));
    }
    out.push_back(metrics::GaugeFamily("korvane_segment_cache_bytes", "Bytes the replay segment cache holds",
                                       {{{}, static_cast<double>(s.segments.weight())}}));
    out.push_back(metrics::CounterFamily("korvane_segment_cache_hits_total", "Segment cache lookups answered", hits));
    out.push_back(metrics::CounterFamily("korvane_segment_cache_misses_total", "Segment cache lookups missed", misses));
  });
  // A negative reading is taken as not available. Each value is tested separately, so one that is
  // missing leaves out its own family and the others are still reported.
  registry_.AddCollector([](metrics::Families& out) {
    ProcessStats st = ReadProcessStats();
    if (st.resident_bytes >= 0) {
      out.push_back(metrics::GaugeFamily("korvane_process_resident_memory_bytes", "Resident memory of the process",
                                         {One({}, st.resident_bytes)}));
    }
    if (st.open_files >= 0) {
      out.push_back(metrics::GaugeFamily("korvane_process_open_fds", "Open file descriptors (handles on Windows)",
                                         {One({}, st.open_files)}));
    }
    if (st.cpu_seconds >= 0) {
      out.push_back(metrics::CounterFamily("korvane_process_cpu_seconds_total", "CPU time of the process",
                                           {One({}, st.cpu_seconds)}));
    }
  });
}

}  // namespace korvane::app
