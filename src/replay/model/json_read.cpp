#include "replay/model/json_read.h"

#include <limits>

namespace korvane::replay::json_read {
namespace {

// Integers are whole JSON numbers only: a fraction or exponent form ("1.0",
// "1e3") is refused rather than truncated, as is anything out of range.
template <typename Int>
Status ReadInteger(const json& j, Int* out) {
  using Limits = std::numeric_limits<Int>;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) return Expected("integer in range");
    *out = static_cast<Int>(v);
    return Status::OK();
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(Limits::min())) return Expected("integer in range");
    *out = static_cast<Int>(v);
    return Status::OK();
  }
  return Expected("integer");
}

}  // namespace

Status Expected(std::string_view what) {
  return Status::InvalidArgument("expected " + std::string(what));
}

Status Nest(std::string_view segment, const Status& inner) {
  const std::string& msg = inner.message();
  std::string path(segment);
  if (msg.starts_with("expected")) {
    path += ": ";
  } else if (!msg.starts_with("[")) {
    path += '.';
  }
  return Status::InvalidArgument(path + msg);
}

Status Read(const json& j, std::string* out) {
  if (!j.is_string()) return Expected("text");
  *out = j.get_ref<const std::string&>();
  return Status::OK();
}

Status Read(const json& j, bool* out) {
  if (!j.is_boolean()) return Expected("boolean");
  *out = j.get<bool>();
  return Status::OK();
}

Status Read(const json& j, double* out) {
  if (!j.is_number()) return Expected("number");
  *out = j.get<double>();
  return Status::OK();
}

Status Read(const json& j, int* out) { return ReadInteger(j, out); }
Status Read(const json& j, std::int64_t* out) { return ReadInteger(j, out); }
Status Read(const json& j, std::uint32_t* out) { return ReadInteger(j, out); }

}  // namespace korvane::replay::json_read
