// Field decoders: how one entity property is read from the bit stream.
//
// A Decoder is chosen once per serializer field from its declared type, its
// encoder name, bit count, range and flags (MakeDecoder), and then applied to
// every update of that field (Decode). The rules follow what the game writes:
// zig-zag varints for signed integers, varints for unsigned ones and enums,
// fixed 64-bit for "fixed64", raw 32-bit floats unless a bit count between 1
// and 31 asks for a quantized float, "coord" coordinates, "normal" vectors,
// the precise, bit-counted and coordinate angle forms, simulation time in
// ticks, strings, and pointer presence bits (with a polymorphic type index on
// newer builds). Decoders are plain values; Decode throws DecodeError when
// the data runs out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "demo/bit_reader.h"
#include "demo/value.h"

namespace korvane::demo {

// A float quantized into `bits` bits over [low, high], with the engine's
// flags for exact low, high, zero and integer values.
struct QuantizedFloat {
  enum Flags : uint32_t { kRoundDown = 1, kRoundUp = 2, kEncodeZero = 4, kEncodeIntegers = 8 };

  float low = 0;
  float high = 1;
  float high_low_mul = 0;
  float dec_mul = 0;
  uint32_t bits = 0;
  uint32_t flags = 0;

  // Derives the decoding parameters as the engine does. Returns false when
  // the parameters cannot describe a quantized float (then the field is read
  // as a raw 32-bit float).
  bool Init(uint32_t bit_count, uint32_t encode_flags, float low_value, float high_value);
  float Decode(BitReader& r) const;

 private:
  float Quantize(float v) const;
  void AssignMultipliers(uint32_t steps);
};

enum class DecoderKind : uint8_t {
  kBool,
  kSigned32,     // zig-zag varint -> int32
  kSigned64,     // zig-zag varint -> int64
  kUnsigned32,   // varint -> uint32
  kUnsigned64,   // varint -> uint64
  kFixed64,      // 64 raw bits -> uint64
  kHandle,       // varint entity handle -> uint64
  kAmmo,         // varint minus one, not below zero -> uint32
  kString,       // zero-terminated -> string
  kBinary,       // varint length + bytes -> string
  kFloat,        // one float of `float_kind`
  kVector,       // `count` floats of `float_kind`
  kVectorNormal, // 3-component unit vector
  kQAnglePrecise,
  kQAngleBits,      // three angles of `bits` bits
  kQAnglePitchYaw,  // two angles of `bits` bits, roll 0
  kQAngleCoord,     // three optional coordinates
};

enum class FloatKind : uint8_t { kNoScale, kCoord, kSimTime, kRuneTime, kQuantized };

struct Decoder {
  DecoderKind kind = DecoderKind::kUnsigned32;
  FloatKind float_kind = FloatKind::kNoScale;
  uint8_t count = 1;
  uint8_t bits = 0;
  QuantizedFloat q;
};

// What MakeDecoder needs to know about a field.
struct FieldSpec {
  std::string_view var_name;
  std::string_view base_type;  // element type for arrays and vectors
  std::string_view encoder;
  int32_t bit_count = 0;
  bool has_bit_count = false;
  float low_value = 0;
  bool has_low_value = false;
  float high_value = 1;
  bool has_high_value = false;
  int32_t encode_flags = 0;
};

Decoder MakeDecoder(const FieldSpec& spec);

// Reads one value of the commonest plain kinds (bool, 32-bit integers,
// handles, unscaled floats) in line and returns true; false, reading
// nothing, for every other kind, which Decode below reads.
[[gnu::always_inline]] inline bool DecodePlain(const Decoder& d, BitReader& r, Scalar* out) {
  switch (d.kind) {
    case DecoderKind::kUnsigned32: out->SetUInt32(r.ReadVarUInt32()); return true;
    case DecoderKind::kSigned32: out->SetInt32(r.ReadVarInt32()); return true;
    case DecoderKind::kBool: out->SetBool(r.ReadBool()); return true;
    case DecoderKind::kHandle: out->SetUInt64(r.ReadVarUInt32()); return true;
    case DecoderKind::kFloat:
      if (d.float_kind != FloatKind::kNoScale) return false;
      out->SetFloat(r.ReadFloat());
      return true;
    default: return false;
  }
}

// Reads one value. A string value is copied into *scratch and `out->str`
// points into it.
void Decode(const Decoder& d, BitReader& r, Value* out, std::string* scratch);
// The same into a scalar: a string's text is left in *scratch alone.
void Decode(const Decoder& d, BitReader& r, Scalar* out, std::string* scratch);

}  // namespace korvane::demo
