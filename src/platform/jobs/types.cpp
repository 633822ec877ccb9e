#include "platform/jobs/types.h"

#include <algorithm>
#include <random>

namespace korvane::jobs {

std::chrono::milliseconds DefaultRetryBackoff(int attempt) {
  constexpr int64_t kDayMs = 24LL * 3600 * 1000;
  int64_t a = std::clamp(attempt, 1, 1000);
  int64_t base = std::min<int64_t>(a * a * a * a * 1000, kDayMs);
  thread_local std::minstd_rand rng{std::random_device{}()};
  int64_t jitter = std::uniform_int_distribution<int64_t>(0, base / 10)(rng);
  return std::chrono::milliseconds(std::min(base + jitter, kDayMs));
}

}  // namespace korvane::jobs
