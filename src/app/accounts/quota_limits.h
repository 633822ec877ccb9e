// Per-account limits, read once at start.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace korvane::app {

struct QuotaLimits {
  int64_t demos = 20;                      // MAX_DEMOS_PER_USER
  int64_t storage = 10737418240LL;         // MAX_STORAGE_BYTES_PER_USER (10 GiB)
  int64_t active_exports = 2;              // MAX_ACTIVE_EXPORTS_PER_USER
};

// Each setting must be a positive base-10 64-bit integer; the error names the
// first one that is not ("<NAME> 必须为正整数").
Result<QuotaLimits> LoadQuotaLimits();

}  // namespace korvane::app
