/*
 * Builds the queue-to-limit map from a fixed table, one environment setting per entry, and stops
 * at the first bad value instead of returning a partial map.
 */
#include "app/queue_concurrency.h"

#include <charconv>

#include "app/env.h"

namespace korvane::app {

Result<std::map<std::string, int>> QueueConcurrencyFromEnv() {
  struct Queue {
    const char* name;
    const char* setting;
    int fallback;
  };
  static constexpr Queue kQueues[] = {{"parse", "PARSE_CONCURRENCY", 2},
                                      {"review", "REVIEW_CONCURRENCY", 1},
                                      {"export", "EXPORT_CONCURRENCY", 1},
                                      {"record", "RECORD_CONCURRENCY", 1},
                                      {"cleanup", "CLEANUP_CONCURRENCY", 1}};
  std::map<std::string, int> out;
  for (const Queue& q : kQueues) {
    std::string text = Env(q.setting);
    int value = q.fallback;
    if (!text.empty()) {
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars stops at the first character that is not part of the number, so comparing ptr
      // with the end refuses "4x"; "0" and "65" parse but fall outside the range.
      if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > kMaxQueueConcurrency) {
        return Status::InvalidArgument(std::string(q.setting) + " 必须为 1 到 64 之间的整数");
      }
    }
    out[q.name] = value;
  }
  return out;
}

}  // namespace korvane::app
