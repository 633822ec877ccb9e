// Registry: the process's metrics in the Prometheus text format.
//
// Counters, gauges and histograms are prometheus-cpp families, created once
// at start and updated from any thread (prometheus-cpp's metrics are atomic).
// Values that live in other components (a pool's connections, a cache's
// bytes, the queue's depth) are read when the registry is collected, by
// collectors added with AddCollector, so nothing polls between scrapes.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane::metrics {

using Labels = std::map<std::string, std::string>;
using Families = std::vector<prometheus::MetricFamily>;

class Registry {
 public:
  Registry() : registry_(std::make_shared<prometheus::Registry>()) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families live as long as the registry. Names follow Prometheus' rules
  // (checked by prometheus-cpp, which throws on a malformed name: a bug).
  prometheus::Family<prometheus::Counter>& Counter(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Gauge>& Gauge(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Histogram>& Histogram(const std::string& name, const std::string& help);

  // `collect` appends families to what a collection returns; it runs on the
  // collecting thread and must not call back into the registry.
  void AddCollector(std::function<void(Families&)> collect);

  // Everything, in the text exposition format (version 0.0.4).
  std::string Text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  mutable std::mutex mu_;
  std::vector<std::function<void(Families&)>> collectors_;  // guarded by mu_
};

// A gauge family read at collection time: one sample per label set.
prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help,
                                     const std::vector<std::pair<Labels, double>>& samples);
// A counter family read at collection time (a value kept elsewhere).
prometheus::MetricFamily CounterFamily(const std::string& name, const std::string& help,
                                       const std::vector<std::pair<Labels, double>>& samples);

// Histogram buckets: seconds from 1 ms to 60 s, for requests, statements and waits.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets();
// Seconds from 0.1 s to 30 minutes, for jobs.
const prometheus::Histogram::BucketBoundaries& JobBuckets();

}  // namespace korvane::metrics
