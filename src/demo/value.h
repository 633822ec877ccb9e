// Value: one decoded property or game-event key.
//
// The type follows the field's declared type: bool; signed 8/16/32-bit
// integers as kInt32; unsigned 8/16/32-bit integers and enums as kUInt32;
// 64-bit unsigned integers and entity handles as kUInt64; signed 64-bit as
// kInt64; floats as kFloat; vectors and angles as kFloatArray (up to six
// components); strings as kString. A Value is a cheap view: a string value
// points into the entity or event it came from and is valid only until the
// parser's next step. Copyable; not synchronised.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::demo {

enum class ValueType : uint8_t { kNone, kBool, kInt32, kUInt32, kInt64, kUInt64, kFloat, kString, kFloatArray };

// "bool", "int32", ... for messages and JSON.
std::string_view ValueTypeName(ValueType t);

// The fixed-size part of a value: its type and payload, without a string's
// text. Entities keep one per property; `aux` is free for its holder (the
// entity keeps a string's slot or a table's type index there).
struct Scalar {
  static constexpr int kMaxFloats = 6;

  ValueType type = ValueType::kNone;
  uint8_t count = 0;  // number of floats of a kFloatArray
  uint32_t aux = 0;
  union {
    bool b;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    float floats[kMaxFloats];
  };

  Scalar() : u64(0) {}

  // In-place setters for the decoder's hot path: writing the fields
  // directly avoids building a temporary whose narrow stores a wide copy
  // then has to wait for. `aux` is left as it was.
  void SetBool(bool v) { Reset(ValueType::kBool); b = v; }
  void SetInt32(int32_t v) { Reset(ValueType::kInt32); i32 = v; }
  void SetUInt32(uint32_t v) { Reset(ValueType::kUInt32); u32 = v; }
  void SetInt64(int64_t v) { Reset(ValueType::kInt64); i64 = v; }
  void SetUInt64(uint64_t v) { Reset(ValueType::kUInt64); u64 = v; }
  void SetFloat(float v) { Reset(ValueType::kFloat); f = v; }
  void Reset(ValueType t) {
    type = t;
    count = 0;
    u64 = 0;
  }

  bool is(ValueType t) const { return type == t; }
  std::span<const float> float_array() const { return {floats, type == ValueType::kFloatArray ? count : 0u}; }
};

struct Value : Scalar {
  std::string_view str;  // kString only

  Value() = default;
  explicit Value(const Scalar& s) : Scalar(s) {}
  static Value Bool(bool v) { Value x; x.type = ValueType::kBool; x.b = v; return x; }
  static Value Int32(int32_t v) { Value x; x.type = ValueType::kInt32; x.i32 = v; return x; }
  static Value UInt32(uint32_t v) { Value x; x.type = ValueType::kUInt32; x.u32 = v; return x; }
  static Value Int64(int64_t v) { Value x; x.type = ValueType::kInt64; x.i64 = v; return x; }
  static Value UInt64(uint64_t v) { Value x; x.type = ValueType::kUInt64; x.u64 = v; return x; }
  static Value Float(float v) { Value x; x.type = ValueType::kFloat; x.f = v; return x; }
  static Value String(std::string_view v) { Value x; x.type = ValueType::kString; x.str = v; return x; }

  // Any integer type as a signed 64-bit number (unsigned 64-bit values wrap);
  // false for other types.
  bool AsInteger(int64_t* out) const;
  // JSON text of the value: numbers, true/false, a quoted string or an array.
  std::string ToJson() const;
};

// Appends s to *out as a JSON string literal (with quotes).
void AppendJsonString(std::string_view s, std::string* out);

}  // namespace korvane::demo
