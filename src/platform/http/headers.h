// Headers: an ordered list of HTTP header lines with case-insensitive names.
//
// Order and repetition are kept as received (or as added), so a repeated
// header such as Set-Cookie keeps all of its lines. Lookups compare names
// without regard to ASCII case. A plain value type: copyable, not safe for
// concurrent modification.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

class Headers {
 public:
  using Line = std::pair<std::string, std::string>;  // name as written, value

  // The value of the first line named `name`, or an empty view when there is
  // none. The view stays valid until the headers are next modified.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The values of every line named `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  // Replaces every line named `name` with one line.
  void Set(std::string_view name, std::string_view value);
  // Appends one line, keeping any existing lines of that name.
  void Add(std::string_view name, std::string_view value);
  // Removes every line named `name`.
  void Del(std::string_view name);

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<Line> lines_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True when a comma-separated header value (for example Connection or
// Transfer-Encoding) holds `token`, ignoring case and surrounding spaces.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace korvane::http
