// ProtoWriter: builds protobuf wire-format messages field by field, the
// mirror of demo::ProtoReader. Only the wire types the demo format uses.
// Owns its buffer; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane::forge {

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t v) {
    Key(field, 0);
    Raw(v);
  }
  // int32 fields: negative values take ten bytes, as protobuf specifies.
  void Int32(uint32_t field, int32_t v) { Varint(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void SInt32(uint32_t field, int32_t v) {
    Varint(field, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
  }
  void Bool(uint32_t field, bool v) { Varint(field, v ? 1 : 0); }
  void Float(uint32_t field, float f) {
    Key(field, 5);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>(bits >> (8 * i)));
  }
  void Fixed64(uint32_t field, uint64_t v) {
    Key(field, 1);
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void Bytes(uint32_t field, std::string_view b) {
    Key(field, 2);
    Raw(b.size());
    buf_.append(b);
  }
  // Appends an already encoded field (copied from another message).
  void RawBytes(std::string_view b) { buf_.append(b); }

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

  static void AppendVarint(uint64_t v, std::string* out) {
    while (v >= 0x80) {
      out->push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
  }

 private:
  void Key(uint32_t field, uint32_t wire) { Raw((uint64_t{field} << 3) | wire); }
  void Raw(uint64_t v) { AppendVarint(v, &buf_); }

  std::string buf_;
};

}  // namespace korvane::forge
