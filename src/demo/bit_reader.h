// BitReader: reads little-endian bit fields from a borrowed byte range.
//
// Bits are consumed least significant first, as the Source 2 network layer
// writes them. Every read checks bounds and throws DecodeError (with the bit
// position) when it would pass the end; nothing is read past the range. The
// range must outlive the reader. Not thread-safe; cheap to construct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demo/decode_error.h"

namespace korvane::demo {

class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size), bits_(uint64_t{size} * 8) {}
  explicit BitReader(std::string_view s)
      : BitReader(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  uint64_t position() const { return pos_; }
  uint64_t bits_left() const { return bits_ - pos_; }
  size_t size_bytes() const { return size_; }

  // Reads n bits (0 <= n <= 32).
  uint32_t ReadBits(unsigned n) {
    if (n == 0) return 0;
    Need(n);
    uint32_t v = static_cast<uint32_t>(Peek64() & ((uint64_t{1} << n) - 1));
    pos_ += n;
    return v;
  }
  // Returns the next n bits (n <= 32) without consuming them; bits past the
  // end read as zero.
  uint32_t PeekBits(unsigned n) const {
    return static_cast<uint32_t>(Peek64() & ((uint64_t{1} << n) - 1));
  }
  void Skip(uint64_t n) {
    Need(n);
    pos_ += n;
  }
  bool ReadBool() { return ReadBits(1) != 0; }
  uint64_t ReadBits64(unsigned n) {
    if (n <= 32) return ReadBits(n);
    uint64_t lo = ReadBits(32);
    return lo | (uint64_t{ReadBits(n - 32)} << 32);
  }

  // Source 2 "ubitvar": 6 bits whose top two select 0, 4, 8 or 28 more bits.
  uint32_t ReadUBitVar() {
    uint64_t w = Peek64();
    uint32_t v = static_cast<uint32_t>(w) & 63;
    unsigned n = 6;
    switch (v & 0x30) {
      case 0x10: v = (v & 15) | ((static_cast<uint32_t>(w >> 6) & 0xF) << 4); n = 10; break;
      case 0x20: v = (v & 15) | ((static_cast<uint32_t>(w >> 6) & 0xFF) << 4); n = 14; break;
      case 0x30: v = (v & 15) | ((static_cast<uint32_t>(w >> 6) & 0xFFFFFFF) << 4); n = 34; break;
      default: break;
    }
    Consume(n);
    return v;
  }
  // The field-path flavour of ubitvar: prefix bits select 2, 4, 10, 17 or 31 bits.
  [[gnu::always_inline]] uint32_t ReadUBitVarFieldPath() {
    uint64_t w = Peek64();
    uint32_t v;
    unsigned n;
    if (w & 1) {
      v = static_cast<uint32_t>(w >> 1) & 0x3;
      n = 3;
    } else if (w & 2) {
      v = static_cast<uint32_t>(w >> 2) & 0xF;
      n = 6;
    } else if (w & 4) {
      v = static_cast<uint32_t>(w >> 3) & 0x3FF;
      n = 13;
    } else if (w & 8) {
      v = static_cast<uint32_t>(w >> 4) & 0x1FFFF;
      n = 21;
    } else {
      v = static_cast<uint32_t>(w >> 4) & 0x7FFFFFFF;
      n = 35;
    }
    Consume(n);
    return v;
  }
  // Protobuf-style varints (at most 5 bytes for 32 bits; the high bits of a
  // fifth byte are dropped).
  uint32_t ReadVarUInt32() {
    uint64_t w = Peek64();
    uint32_t result = 0;
    unsigned n = 0;
    for (int i = 0; i < 5; ++i) {
      uint32_t b = static_cast<uint32_t>(w >> (8 * i)) & 0xFF;
      result |= (b & 0x7f) << (7 * i);
      n += 8;
      if ((b & 0x80) == 0) break;
    }
    Consume(n);
    return result;
  }
  uint64_t ReadVarUInt64() {
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      uint64_t b = ReadBits(8);
      result |= (b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return result;
    }
    Fail("varint64 too long");
  }
  int32_t ReadVarInt32() {
    uint32_t u = ReadVarUInt32();
    return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  int64_t ReadVarInt64() {
    uint64_t u = ReadVarUInt64();
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  float ReadFloat() {
    uint32_t bits = ReadBits(32);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // A zero-terminated string; the terminator is consumed, not returned.
  void ReadString(std::string* out) {
    out->clear();
    for (;;) {
      char c = static_cast<char>(ReadBits(8));
      if (c == 0) return;
      out->push_back(c);
    }
  }
  // Copies n whole bytes (bit-aligned or not) into out.
  void ReadBytes(size_t n, uint8_t* out) {
    Need(uint64_t{n} * 8);
    const uint8_t* in = data_ + pos_ / 8;
    unsigned shift = static_cast<unsigned>(pos_ & 7);
    pos_ += uint64_t{n} * 8;
    if (shift == 0) {
      std::memcpy(out, in, n);
      return;
    }
    // Each output byte straddles two input bytes; the last one's high part
    // lies inside the range because n whole bytes plus the shift fit. Eight
    // at a time while a ninth input byte follows them.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      w = (w >> shift) | (uint64_t{in[i + 8]} << (64 - shift));
      std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) {
      out[i] = static_cast<uint8_t>((in[i] >> shift) | (in[i + 1] << (8 - shift)));
    }
  }
  void ReadBytes(size_t n, std::vector<uint8_t>* out) {
    Need(uint64_t{n} * 8);
    out->resize(n);
    ReadBytes(n, out->data());
  }

  [[noreturn]] void Fail(const char* what) const;

 private:
  void Need(uint64_t n) const {
    if (n > bits_ - pos_) Fail("read past end of buffer");
  }
  void Consume(unsigned n) {
    Need(n);
    pos_ += n;
  }
  uint64_t Peek64() const {
    size_t byte = static_cast<size_t>(pos_ >> 3);
    uint64_t word = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&word, data_ + byte, 8);
    } else {
      for (size_t i = 0; byte + i < size_ && i < 8; ++i) word |= uint64_t{data_[byte + i]} << (8 * i);
    }
    return word >> (pos_ & 7);
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t bits_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace korvane::demo
