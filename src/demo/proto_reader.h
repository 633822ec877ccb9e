// ProtoReader: a minimal protobuf wire-format reader over a borrowed buffer.
//
// The game's messages are read field by field with Next(); the caller
// switches on the field number and reads the value with the matching method
// or calls Skip(). No allocation: length-delimited values come back as views
// into the buffer, valid as long as the buffer. Malformed input (truncated
// values, bad wire types, over-long varints) throws DecodeError.
// Not thread-safe; cheap to construct.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "demo/decode_error.h"

namespace korvane::demo {

class ProtoReader {
 public:
  enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

  explicit ProtoReader(std::string_view buf)
      : p_(reinterpret_cast<const uint8_t*>(buf.data())), end_(p_ + buf.size()) {}

  // Advances to the next field. Returns false at the end of the buffer.
  bool Next() {
    if (p_ == end_) return false;
    uint64_t key = Varint();
    field_ = static_cast<uint32_t>(key >> 3);
    wire_ = static_cast<uint32_t>(key & 7);
    if (field_ == 0) ThrowDecodeError("protobuf: field number 0");
    return true;
  }
  uint32_t field() const { return field_; }
  bool AtEnd() const { return p_ == end_; }
  uint32_t wire() const { return wire_; }

  uint64_t Varint() {
    uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) ThrowDecodeError("protobuf: truncated varint");
      uint8_t b = *p_++;
      result |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return result;
    }
    ThrowDecodeError("protobuf: varint too long");
  }
  // Typed reads of the current field's value; each checks the wire type.
  uint64_t ReadUInt64() { Expect(kVarint); return Varint(); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt64()); }
  uint32_t ReadUInt32() { return static_cast<uint32_t>(ReadUInt64()); }
  bool ReadBool() { return ReadUInt64() != 0; }
  int32_t ReadSInt32() {
    uint32_t u = static_cast<uint32_t>(ReadUInt64());
    return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  float ReadFloat() {
    Expect(kFixed32);
    uint32_t bits = Fixed32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  uint64_t ReadFixed64() {
    Expect(kFixed64);
    if (end_ - p_ < 8) ThrowDecodeError("protobuf: truncated fixed64");
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += 8;
    return v;
  }
  std::string_view ReadBytes() {
    Expect(kBytes);
    uint64_t n = Varint();
    if (n > static_cast<uint64_t>(end_ - p_)) ThrowDecodeError("protobuf: length beyond message");
    std::string_view v(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return v;
  }
  // Skips the current field's value, whatever its wire type.
  void Skip() {
    switch (wire_) {
      case kVarint: Varint(); return;
      case kFixed64: Advance(8); return;
      case kBytes: ReadBytes(); return;
      case kFixed32: Advance(4); return;
      default: ThrowDecodeError("protobuf: unsupported wire type");
    }
  }

 private:
  void Expect(uint32_t wire) const {
    if (wire_ != wire) ThrowDecodeError("protobuf: unexpected wire type");
  }
  uint32_t Fixed32() {
    if (end_ - p_ < 4) ThrowDecodeError("protobuf: truncated fixed32");
    uint32_t v = uint32_t{p_[0]} | uint32_t{p_[1]} << 8 | uint32_t{p_[2]} << 16 | uint32_t{p_[3]} << 24;
    p_ += 4;
    return v;
  }
  void Advance(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) ThrowDecodeError("protobuf: truncated value");
    p_ += n;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t field_ = 0;
  uint32_t wire_ = 0;
};

}  // namespace korvane::demo
