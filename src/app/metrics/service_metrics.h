// ServiceMetrics: what an operator watches, as Prometheus families.
//
// Events are counted where they happen (requests, connections, pool waits,
// job attempts, parses, store calls, renders); state that lives elsewhere
// (the pool's connections, the queue's depth, the segment cache, the
// process) is read when /metrics is scraped. Names follow Prometheus'
// conventions: the korvane_ prefix, base units, _total for counters.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <string>

#include "platform/metrics/registry.h"

namespace korvane::app {

class Server;

class ServiceMetrics {
 public:
  ServiceMetrics();

  // A request the API answered: its route pattern ("/api/demos/{id}", or
  // "frontend" / "unmatched"), method and status.
  void RequestDone(const std::string& route, const std::string& method, int status, double seconds);
  // Requests being handled right now.
  prometheus::Gauge& in_flight() { return *in_flight_; }
  void ConnectionDropped(const char* reason);
  void AcquireWaited(double seconds);
  void JobAttempt(const std::string& kind, const char* outcome, int attempt, double seconds);
  void JobsRescued(int64_t jobs);
  void Parsed(int64_t bytes, double seconds, int64_t rounds, int64_t frames);
  void StoreCall(const char* operation, double seconds, bool ok);
  void Rendered(double render_seconds, double video_seconds);

  // Adds the collectors that read `s`'s pool, queue, cache and process when
  // scraped. `s` must outlive the metrics' last scrape.
  void Watch(Server& s);

  std::string Text() const { return registry_.Text(); }

 private:
  metrics::Registry registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* request_seconds_;
  prometheus::Gauge* in_flight_;
  prometheus::Family<prometheus::Counter>* dropped_;
  prometheus::Histogram* acquire_wait_;
  prometheus::Family<prometheus::Counter>* job_attempts_;
  prometheus::Family<prometheus::Histogram>* job_seconds_;
  prometheus::Counter* rescued_;
  prometheus::Counter* parse_bytes_;
  prometheus::Counter* parse_seconds_;
  prometheus::Counter* parse_rounds_;
  prometheus::Counter* parse_frames_;
  prometheus::Counter* parses_;
  prometheus::Family<prometheus::Histogram>* store_seconds_;
  prometheus::Family<prometheus::Counter>* store_errors_;
  prometheus::Counter* render_seconds_;
  prometheus::Counter* video_seconds_;
};

}  // namespace korvane::app
