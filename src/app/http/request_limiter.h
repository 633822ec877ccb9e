// In-memory request budgets: a fixed window per key, bounded to a number of
// keys so a flood of distinct addresses cannot grow memory without limit.
// Expired keys are swept at most once a minute, during a call, with no
// background task. Windows are measured on the monotonic clock, so setting the
// wall clock back or forward neither lengthens nor ends a window. Thread-safe:
// one mutex guards the table.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::app {

class RequestLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxKeys = 50000;

  struct Decision {
    bool allowed;
    long long retry_after_seconds;  // meaningful when refused
  };

  // Counts one request for `key` against `max` per `window`.
  Decision Allow(const std::string& key, int max, Clock::duration window, Clock::time_point now);

  size_t SizeForTest() const;

 private:
  struct Budget {
    int hits = 0;
    Clock::time_point until{};
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Budget> by_key_;  // guarded by mu_
  Clock::time_point sweep_{};                        // guarded by mu_
};

}  // namespace korvane::app
