// BitReader: reads little-endian bit fields from a borrowed byte range.
//
// Bits are consumed least significant first, as the Source 2 network layer
// writes them. A read that would pass the end throws DecodeError (with the
// bit position); nothing is read past the range. Reads come from a 64-bit
// cache refilled a word at a time, so the bounds are checked when it runs low
// rather than on every read. The range must outlive the reader. Not
// thread-safe; cheap to construct.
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

  uint64_t position() const { return uint64_t{next_byte_} * 8 - avail_; }
  uint64_t bits_left() const { return bits_ - position(); }
  size_t size_bytes() const { return size_; }

  // Reads n bits (0 <= n <= 32).
  [[gnu::always_inline]] uint32_t ReadBits(unsigned n) {
    if (n > avail_) [[unlikely]] RefillFor(n);
    uint32_t v = static_cast<uint32_t>(cache_ & ((uint64_t{1} << n) - 1));
    Drop(n);
    return v;
  }
  // Returns the next n bits (n <= 32) without consuming them; bits past the
  // end read as zero.
  uint32_t PeekBits(unsigned n) const {
    Ensure(n);
    return static_cast<uint32_t>(cache_ & ((uint64_t{1} << n) - 1));
  }
  void Skip(uint64_t n) {
    if (n <= avail_) [[likely]] {
      Drop(static_cast<unsigned>(n));
      return;
    }
    SkipFar(n);
  }
  bool ReadBool() { return ReadBits(1) != 0; }
  uint64_t ReadBits64(unsigned n) {
    if (n <= 32) return ReadBits(n);
    uint64_t lo = ReadBits(32);
    return lo | (uint64_t{ReadBits(n - 32)} << 32);
  }

  // Source 2 "ubitvar": 6 bits whose top two select 0, 4, 8 or 28 more bits.
  uint32_t ReadUBitVar() {
    Ensure(34);
    uint64_t w = cache_;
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
    Ensure(35);
    uint64_t w = cache_;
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
    Ensure(40);
    uint64_t w = cache_;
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
    uint64_t pos = position();
    const uint8_t* in = data_ + pos / 8;
    unsigned shift = static_cast<unsigned>(pos & 7);
    Seek(pos + uint64_t{n} * 8);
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
  // The cache holds the next avail_ bits of the range in its low bits, read
  // a whole word at a time from next_byte_ on, so a read costs a mask and a
  // shift and the bounds are checked only when the cache runs low. Bits above
  // avail_ are either the range's own next bits or, past its end, zero: a
  // peek may look at them, a read may not.
  void Need(uint64_t n) const {
    if (n > bits_left()) Fail("read past end of buffer");
  }
  // Makes at least n (<= 56) bits available, or all that remain when fewer.
  [[gnu::always_inline]] void Ensure(unsigned n) const {
    if (n > avail_) Refill();
  }
  void RefillFor(unsigned n) const {
    Refill();
    if (n > avail_) Fail("read past end of buffer");
  }
  void Refill() const {
    if (next_byte_ + 8 <= size_) [[likely]] {
      uint64_t w;
      std::memcpy(&w, data_ + next_byte_, 8);
      cache_ |= w << avail_;
      next_byte_ += (63 - avail_) >> 3;
      avail_ |= 56;
    } else {
      RefillTail();
    }
  }
  // Byte by byte up to the end of the range; afterwards either every
  // remaining bit is in the cache or at least 56 are.
  [[gnu::noinline]] void RefillTail() const {
    while (next_byte_ < size_ && avail_ < 56) {
      cache_ |= uint64_t{data_[next_byte_++]} << avail_;
      avail_ += 8;
    }
  }
  void Drop(unsigned n) {
    cache_ >>= n;
    avail_ -= n;
  }
  void Consume(unsigned n) {
    if (n > avail_) Fail("read past end of buffer");
    Drop(n);
  }
  [[gnu::noinline]] void SkipFar(uint64_t n) {
    Need(n);
    Seek(position() + n);
  }
  // Moves to bit pos (at most the end of the range), emptying the cache.
  void Seek(uint64_t pos) {
    next_byte_ = static_cast<size_t>(pos >> 3);
    cache_ = 0;
    avail_ = 0;
    unsigned in_byte = static_cast<unsigned>(pos & 7);
    if (in_byte != 0) {
      Refill();
      Drop(in_byte);
    }
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t bits_ = 0;
  // Filling the cache does not move the position, so peeks may fill it.
  mutable uint64_t cache_ = 0;
  mutable size_t next_byte_ = 0;
  mutable unsigned avail_ = 0;
};

}  // namespace korvane::demo
