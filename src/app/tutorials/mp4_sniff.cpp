#include "app/tutorials/mp4_sniff.h"

#include <cstdint>

namespace korvane::app {

bool SniffsAsMp4(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  // The image rules run before the video ones: a box of exactly 256 or 512
  // bytes begins like a Windows icon or cursor and is sniffed as one.
  if (head.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4) ||
      head.substr(0, 4) == std::string_view("\x00\x00\x02\x00", 4)) {
    return false;
  }
  if (head.size() < 12) return false;
  uint32_t box = 0;
  for (int i = 0; i < 4; i++) box = box << 8 | static_cast<unsigned char>(head[i]);
  if (head.size() < box || box % 4 != 0) return false;
  if (head.substr(4, 4) != "ftyp") return false;
  if (head.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are the major brand's version; compatible brands follow.
  for (uint32_t at = 16; at < box; at += 4) {
    if (head.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace korvane::app
