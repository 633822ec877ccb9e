#include "platform/http/range.h"

#include <charconv>

namespace korvane::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  const Status invalid = Status::InvalidArgument("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return invalid;
  std::string_view rest = header.substr(kPrefix.size());
  std::vector<ByteRange> out;
  bool any = false;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec.empty()) continue;
    any = true;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return invalid;
    std::string_view first = Trim(spec.substr(0, dash));
    std::string_view last = Trim(spec.substr(dash + 1));
    uint64_t a = 0;
    uint64_t b = 0;
    if (first.empty()) {
      // "-n": the final n bytes.
      if (!ParseNumber(last, &b)) return invalid;
      if (b == 0 || size == 0) continue;
      if (b > size) b = size;
      out.push_back({size - b, b});
      continue;
    }
    if (!ParseNumber(first, &a)) return invalid;
    if (last.empty()) {
      b = UINT64_MAX;
    } else if (!ParseNumber(last, &b) || b < a) {
      return invalid;
    }
    if (a >= size) continue;  // starts past the end
    if (b >= size) b = size - 1;
    out.push_back({a, b - a + 1});
  }
  if (!any) return invalid;
  if (out.empty()) return Status::InvalidArgument("invalid range: failed to overlap");
  return out;
}

}  // namespace korvane::http
