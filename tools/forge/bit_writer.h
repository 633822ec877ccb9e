// BitWriter: the mirror of demo::BitReader; appends little-endian bit fields.
//
// Bits are written least significant first, as the Source 2 network layer
// expects. Every Write* here has a Read* twin in demo/bit_reader.h and
// produces exactly what that twin consumes. Owns its buffer; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane::forge {

class BitWriter {
 public:
  // Appends the low n bits of v (0 <= n <= 32).
  void WriteBits(uint32_t v, unsigned n);
  void WriteBits64(uint64_t v, unsigned n);
  void WriteBool(bool b) { WriteBits(b ? 1 : 0, 1); }
  // 6 bits whose top two select 0, 4, 8 or 28 more bits.
  void WriteUBitVar(uint32_t v);
  // The field-path flavour: prefix bits select 2, 4, 10, 17 or 31 bits.
  void WriteUBitVarFieldPath(uint32_t v);
  void WriteVarUInt32(uint32_t v);
  void WriteVarUInt64(uint64_t v);
  void WriteVarInt32(int32_t v) { WriteVarUInt32((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)); }
  void WriteVarInt64(int64_t v) { WriteVarUInt64((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void WriteFloat(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    WriteBits(bits, 32);
  }
  // Writes s and a zero terminator.
  void WriteString(std::string_view s);
  void WriteBytes(std::string_view bytes);
  // Appends every bit of another writer.
  void Append(const BitWriter& other);

  uint64_t bit_size() const { return bits_; }
  // The bytes so far; the last byte is zero-padded.
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
  uint64_t bits_ = 0;
};

}  // namespace korvane::forge
