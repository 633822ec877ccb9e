// A bucket's CORS rules and lifecycle rules, and their XML forms.
//
// Both are plain values. A lifecycle rule read from the store keeps its
// original XML and is written back unchanged, so rules installed by others
// survive a read-modify-write even when they use actions this type does not
// model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::s3 {

struct CorsRule {
  std::string id;  // empty: none
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_methods;
  std::vector<std::string> allowed_headers;
  std::vector<std::string> expose_headers;
  std::optional<int> max_age_seconds;

  bool operator==(const CorsRule&) const = default;
};

struct LifecycleRule {
  std::string id;
  std::string status = "Enabled";  // "Enabled" or "Disabled"
  std::string prefix;              // the filter's key prefix (empty: whole bucket)
  std::optional<int> abort_incomplete_upload_days;
  std::optional<int> expiration_days;
  // The rule as the store returned it; when set, it is what gets written back.
  std::string original_xml;
};

std::string EncodeCors(const std::vector<CorsRule>& rules);
// Corruption when `xml` is not a CORSConfiguration document.
Result<std::vector<CorsRule>> DecodeCors(std::string_view xml);

std::string EncodeLifecycle(const std::vector<LifecycleRule>& rules);
// Corruption when `xml` is not a LifecycleConfiguration document.
Result<std::vector<LifecycleRule>> DecodeLifecycle(std::string_view xml);

}  // namespace korvane::s3
