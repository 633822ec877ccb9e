// Little-endian reads at checked offsets of untrusted bytes. Every read says
// whether the bytes were there; none reads past the end of the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvane::game::files {

// True when [offset, offset + size) lies inside a buffer of `total` bytes,
// without overflow.
inline bool InRange(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

inline bool ReadU8(std::string_view d, uint64_t off, uint8_t* out) {
  if (!InRange(off, 1, d.size())) return false;
  *out = static_cast<uint8_t>(d[off]);
  return true;
}

inline bool ReadU16(std::string_view d, uint64_t off, uint16_t* out) {
  if (!InRange(off, 2, d.size())) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + off);
  *out = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return true;
}

inline bool ReadU32(std::string_view d, uint64_t off, uint32_t* out) {
  if (!InRange(off, 4, d.size())) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + off);
  *out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
  return true;
}

inline bool ReadI32(std::string_view d, uint64_t off, int32_t* out) {
  uint32_t u = 0;
  if (!ReadU32(d, off, &u)) return false;
  std::memcpy(out, &u, sizeof u);
  return true;
}

}  // namespace korvane::game::files
