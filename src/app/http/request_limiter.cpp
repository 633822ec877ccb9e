#include "app/http/request_limiter.h"

namespace korvane::app {

RequestLimiter::Decision RequestLimiter::Allow(const std::string& key, int max, Clock::duration window,
                                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(now < sweep_)) {
    for (auto it = by_key_.begin(); it != by_key_.end();) {
      it = (it->second.until > now) ? std::next(it) : by_key_.erase(it);
    }
    sweep_ = now + std::chrono::seconds(60);
  }
  auto it = by_key_.find(key);
  if (it == by_key_.end() && by_key_.size() >= kMaxKeys) return {false, 60};
  Budget budget = it == by_key_.end() ? Budget{} : it->second;
  if (!(now < budget.until)) {
    budget.hits = 0;
    budget.until = now + window;
  }
  if (budget.hits < max) {
    budget.hits++;
    by_key_[key] = budget;
    return {true, 0};
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(budget.until - now).count();
  return {false, left + 1};
}

size_t RequestLimiter::SizeForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_key_.size();
}

}  // namespace korvane::app
