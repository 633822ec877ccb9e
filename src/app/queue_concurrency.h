// How many jobs of each queue one worker process runs at once.
//
// PARSE_CONCURRENCY, REVIEW_CONCURRENCY, EXPORT_CONCURRENCY,
// RECORD_CONCURRENCY and CLEANUP_CONCURRENCY each set one queue; unset, the
// queues run parse 2, review 1, export 1, record 1, cleanup 1. A parse holds
// one core and about 130 MB at its peak, so a host given to parsing runs one
// per core, or several worker processes side by side.
#pragma once

#include <map>
#include <string>

#include "platform/result.h"

namespace korvane::app {

// Each setting must be a whole number from 1 to kMaxQueueConcurrency;
// InvalidArgument names the first one that is not.
inline constexpr int kMaxQueueConcurrency = 64;
Result<std::map<std::string, int>> QueueConcurrencyFromEnv();

}  // namespace korvane::app
