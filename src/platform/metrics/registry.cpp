/*
 * Hands out prometheus-cpp families that callers update directly, and turns them into text on
 * request. Each call of Text takes a fresh snapshot of the registered families, lets the
 * collectors append theirs and serializes the whole. GaugeFamily and CounterFamily build the plain
 * structures a collector can append. The mutex guards only the collector list; the prometheus
 * registry does its own locking.
 */
#include "platform/metrics/registry.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace korvane::metrics {

prometheus::Family<prometheus::Counter>& Registry::Counter(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Gauge>& Registry::Gauge(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Histogram>& Registry::Histogram(const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
}

void Registry::AddCollector(std::function<void(Families&)> collect) {
  std::lock_guard<std::mutex> lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Text() const {
  Families families = registry_->Collect();
  {
    // Held while the collectors run, so a slow one delays AddCollector and other scrapes, and one
    // that called back into either would wait on itself.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& collect : collectors_) collect(families);
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

namespace {
prometheus::MetricFamily Family(const std::string& name, const std::string& help, prometheus::MetricType type,
                                const std::vector<std::pair<Labels, double>>& samples) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  for (const auto& [labels, value] : samples) {
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    // Any type but Counter lands in the gauge field, which suits the two callers below. Another
    // type would need its own branch, as the serializer reads the field that matches the type.
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}
}  // namespace

prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help,
                                     const std::vector<std::pair<Labels, double>>& samples) {
  return Family(name, help, prometheus::MetricType::Gauge, samples);
}

prometheus::MetricFamily CounterFamily(const std::string& name, const std::string& help,
                                       const std::vector<std::pair<Labels, double>>& samples) {
  return Family(name, help, prometheus::MetricType::Counter, samples);
}

// Bounds are inclusive upper limits in rising order, as the histogram requires: 0.3 s first counts
// in the 0.5 bucket, and 90 s only in the implicit +Inf one.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return kBuckets;
}

const prometheus::Histogram::BucketBoundaries& JobBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600,
                                                                   1800};
  return kBuckets;
}

}  // namespace korvane::metrics
