#include "platform/jobs/types.h"

#include <algorithm>
#include <random>

#include "platform/pg/error.h"

namespace korvane::jobs {

std::chrono::milliseconds DefaultRetryBackoff(int attempt) {
  constexpr int64_t kDayMs = 24LL * 3600 * 1000;
  int64_t a = std::clamp(attempt, 1, 1000);
  int64_t base = std::min<int64_t>(a * a * a * a * 1000, kDayMs);
  thread_local std::minstd_rand rng{std::random_device{}()};
  int64_t jitter = std::uniform_int_distribution<int64_t>(0, base / 10)(rng);
  return std::chrono::milliseconds(std::min(base + jitter, kDayMs));
}

int UncountedRetries(const Job& job) {
  int n = 0;
  if (!job.errors.is_array()) return 0;
  for (const auto& e : job.errors) {
    if (e.is_object() && e.contains("uncounted") && e["uncounted"].is_boolean() && e["uncounted"].get<bool>()) ++n;
  }
  return n;
}

bool RetriesWithoutCounting(const Job& job, const Status& why) {
  return pg::IsConnectionLost(why) && UncountedRetries(job) < kMaxUncountedRetries;
}

std::chrono::milliseconds UncountedRetryBackoff(int n) {
  return std::chrono::milliseconds(1000LL << std::clamp(n, 0, 6)) > std::chrono::milliseconds(60000)
             ? std::chrono::milliseconds(60000)
             : std::chrono::milliseconds(1000LL << std::clamp(n, 0, 6));
}

}  // namespace korvane::jobs
