// Parsing of the Range request header ("bytes=0-99,-500"). Pure; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // > 0
};

// The satisfiable ranges of `header` against content of `size` bytes, in the
// order given, clipped to the content. Ranges that start past the end are
// dropped. Fails with InvalidArgument "invalid range" on bad syntax and
// "invalid range: failed to overlap" when no range is left.
Result<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size);

}  // namespace korvane::http
