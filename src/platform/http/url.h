// URL pieces the server decodes: percent escapes and query strings.
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace korvane::http {

// Decodes "%XX" escapes (and "+" as a space when `plus_is_space`). Fails with
// InvalidArgument on a truncated or non-hexadecimal escape.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Splits "a=1&b=x+y" into decoded pairs in order. A pair with a malformed
// escape is skipped; "a" alone gives ("a", "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace korvane::http
