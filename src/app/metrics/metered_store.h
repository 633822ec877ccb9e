// MeteredStore: an object store that times every call it passes on to
// another and counts the failures, by operation, in the service's metrics.
// Presigning makes no call and is passed on untimed. Safe for concurrent use
// as the store it wraps is; `metrics` must outlive it.
#pragma once

#include <memory>

#include "app/metrics/service_metrics.h"
#include "platform/objstore/store.h"

namespace korvane::app {

std::unique_ptr<objstore::Store> MeteredStore(std::unique_ptr<objstore::Store> inner, ServiceMetrics& metrics);

}  // namespace korvane::app
