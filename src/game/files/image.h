// A decoded picture: 8-bit RGBA, rows top to bottom, no padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::game::files {

// The largest picture any reader here produces or accepts, per side.
inline constexpr uint32_t kMaxImageSide = 4096;

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// A PNG file (8-bit RGBA, no interlace) of `image`. InvalidArgument for an
// empty image or one whose pixel buffer does not match its size.
Result<std::string> EncodePng(const Image& image);

// The picture of a PNG file as 8-bit RGBA. Corruption for a damaged file or
// one larger than kMaxImageSide on a side.
Result<Image> DecodePng(std::string_view png);

}  // namespace korvane::game::files
