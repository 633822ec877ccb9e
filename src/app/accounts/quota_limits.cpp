#include "app/accounts/quota_limits.h"

#include <charconv>
#include <string>
#include <tuple>

#include "app/env.h"

namespace korvane::app {

namespace {
Status ParsePositive(const char* name, const std::string& fallback, int64_t* out) {
  std::string text = Env(name, fallback);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;  // base-10 parsing accepts a leading sign
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end || value <= 0) {
    return Status::InvalidArgument(std::string(name) + " 必须为正整数");
  }
  *out = value;
  return Status::OK();
}
}  // namespace

Result<QuotaLimits> LoadQuotaLimits() {
  QuotaLimits q;
  for (auto [name, fallback, field] : {std::tuple{"MAX_DEMOS_PER_USER", "20", &q.demos},
                                       std::tuple{"MAX_STORAGE_BYTES_PER_USER", "10737418240", &q.storage},
                                       std::tuple{"MAX_ACTIVE_EXPORTS_PER_USER", "2", &q.active_exports}}) {
    Status s = ParsePositive(name, fallback, field);
    if (!s.ok()) return s;
  }
  return q;
}

}  // namespace korvane::app
