#include "field_encoder.h"

#include <algorithm>
#include <cmath>

namespace korvane::forge {
namespace {

using demo::DecoderKind;
using demo::FloatKind;
using demo::QuantizedFloat;
using demo::Value;
using demo::ValueType;

int64_t AsInt(const Value& v) {
  switch (v.type) {
    case ValueType::kBool: return v.b ? 1 : 0;
    case ValueType::kInt32: return v.i32;
    case ValueType::kUInt32: return v.u32;
    case ValueType::kInt64: return v.i64;
    case ValueType::kUInt64: return static_cast<int64_t>(v.u64);
    case ValueType::kFloat: return static_cast<int64_t>(std::llround(v.f));
    default: return 0;
  }
}

float AsFloat(const Value& v, int i = 0) {
  if (v.type == ValueType::kFloatArray) return i < v.count ? v.floats[i] : 0.0f;
  if (v.type == ValueType::kFloat) return i == 0 ? v.f : 0.0f;
  return i == 0 ? static_cast<float>(AsInt(v)) : 0.0f;
}

// The step index whose decoded value is nearest to v.
uint32_t QuantizedStep(const QuantizedFloat& q, float v) {
  uint32_t top = (1u << q.bits) - 1;
  float span = (q.high - q.low) * q.dec_mul;
  double guess = span != 0.0f ? std::round((static_cast<double>(v) - q.low) / span) : 0.0;
  uint32_t best = static_cast<uint32_t>(std::clamp(guess, 0.0, static_cast<double>(top)));
  auto decoded = [&](uint32_t i) { return q.low + (q.high - q.low) * static_cast<float>(i) * q.dec_mul; };
  for (uint32_t c : {best > 0 ? best - 1 : best, std::min(best + 1, top)}) {
    if (std::fabs(decoded(c) - v) < std::fabs(decoded(best) - v)) best = c;
  }
  return best;
}

void EncodeQuantized(const QuantizedFloat& q, float v, BitWriter& w) {
  // The flag bits come first, in the order the decoder tests them.
  if (q.flags & QuantizedFloat::kRoundDown) {
    w.WriteBool(v <= q.low);
    if (v <= q.low) return;
  }
  if (q.flags & QuantizedFloat::kRoundUp) {
    w.WriteBool(v >= q.high);
    if (v >= q.high) return;
  }
  if (q.flags & QuantizedFloat::kEncodeZero) {
    w.WriteBool(v == 0.0f);
    if (v == 0.0f) return;
  }
  w.WriteBits(QuantizedStep(q, v), q.bits);
}

void EncodeCoord(float v, BitWriter& w) {
  double a = std::fabs(static_cast<double>(v));
  uint32_t whole = static_cast<uint32_t>(a);
  uint32_t frac = static_cast<uint32_t>(std::lround((a - whole) * 32.0));
  if (frac == 32) {
    ++whole;
    frac = 0;
  }
  whole = std::min<uint32_t>(whole, 1u << 14);
  w.WriteBool(whole > 0);
  w.WriteBool(frac > 0);
  if (whole == 0 && frac == 0) return;
  w.WriteBool(v < 0);
  if (whole > 0) w.WriteBits(whole - 1, 14);
  if (frac > 0) w.WriteBits(frac, 5);
}

void EncodeAngle(float v, unsigned bits, BitWriter& w) {
  double steps = static_cast<double>(uint64_t{1} << bits);
  double turn = std::fmod(static_cast<double>(v), 360.0);
  if (turn < 0) turn += 360.0;
  uint64_t n = static_cast<uint64_t>(std::llround(turn / 360.0 * steps)) % (uint64_t{1} << bits);
  w.WriteBits64(n, bits);
}

void EncodeNormal(float v, BitWriter& w) {
  w.WriteBool(v < 0);
  w.WriteBits(static_cast<uint32_t>(std::lround(std::min(1.0f, std::fabs(v)) * 2047.0f)), 11);
}

void EncodeFloat(const demo::Decoder& d, float v, BitWriter& w) {
  switch (d.float_kind) {
    case FloatKind::kNoScale: w.WriteFloat(v); return;
    case FloatKind::kCoord: EncodeCoord(v, w); return;
    case FloatKind::kSimTime: w.WriteVarUInt32(static_cast<uint32_t>(std::lround(std::max(0.0f, v) * 64.0f))); return;
    case FloatKind::kRuneTime: w.WriteBits(0, 4); return;
    case FloatKind::kQuantized: EncodeQuantized(d.q, v, w); return;
  }
}

}  // namespace

float QuantizedRoundTrip(const QuantizedFloat& q, float v) {
  if ((q.flags & QuantizedFloat::kRoundDown) && v <= q.low) return q.low;
  if ((q.flags & QuantizedFloat::kRoundUp) && v >= q.high) return q.high;
  if ((q.flags & QuantizedFloat::kEncodeZero) && v == 0.0f) return 0.0f;
  return q.low + (q.high - q.low) * static_cast<float>(QuantizedStep(q, v)) * q.dec_mul;
}

void Encode(const demo::Decoder& d, const Value& v, BitWriter& w) {
  switch (d.kind) {
    case DecoderKind::kBool: w.WriteBool(AsInt(v) != 0); return;
    case DecoderKind::kSigned32: w.WriteVarInt32(static_cast<int32_t>(AsInt(v))); return;
    case DecoderKind::kSigned64: w.WriteVarInt64(AsInt(v)); return;
    case DecoderKind::kUnsigned32: w.WriteVarUInt32(static_cast<uint32_t>(AsInt(v))); return;
    case DecoderKind::kHandle: w.WriteVarUInt32(static_cast<uint32_t>(AsInt(v))); return;
    case DecoderKind::kUnsigned64: w.WriteVarUInt64(static_cast<uint64_t>(AsInt(v))); return;
    case DecoderKind::kFixed64: w.WriteBits64(static_cast<uint64_t>(AsInt(v)), 64); return;
    case DecoderKind::kAmmo: w.WriteVarUInt32(static_cast<uint32_t>(AsInt(v)) + 1); return;
    case DecoderKind::kString: w.WriteString(v.type == ValueType::kString ? v.str : ""); return;
    case DecoderKind::kBinary: {
      std::string_view s = v.type == ValueType::kString ? v.str : "";
      w.WriteVarUInt32(static_cast<uint32_t>(s.size()));
      w.WriteBytes(s);
      return;
    }
    case DecoderKind::kFloat: EncodeFloat(d, AsFloat(v), w); return;
    case DecoderKind::kVector:
      for (int i = 0; i < d.count; ++i) EncodeFloat(d, AsFloat(v, i), w);
      return;
    case DecoderKind::kVectorNormal: {
      float x = AsFloat(v, 0), y = AsFloat(v, 1);
      w.WriteBool(x != 0.0f);
      w.WriteBool(y != 0.0f);
      if (x != 0.0f) EncodeNormal(x, w);
      if (y != 0.0f) EncodeNormal(y, w);
      w.WriteBool(AsFloat(v, 2) < 0);
      return;
    }
    case DecoderKind::kQAnglePrecise:
      for (int i = 0; i < 3; ++i) w.WriteBool(AsFloat(v, i) != 0.0f);
      for (int i = 0; i < 3; ++i) {
        if (AsFloat(v, i) != 0.0f) EncodeAngle(AsFloat(v, i) + 180.0f, 20, w);
      }
      return;
    case DecoderKind::kQAngleBits:
      for (int i = 0; i < 3; ++i) EncodeAngle(AsFloat(v, i), d.bits, w);
      return;
    case DecoderKind::kQAnglePitchYaw:
      EncodeAngle(AsFloat(v, 0), d.bits, w);
      EncodeAngle(AsFloat(v, 1), d.bits, w);
      return;
    case DecoderKind::kQAngleCoord:
      for (int i = 0; i < 3; ++i) w.WriteBool(AsFloat(v, i) != 0.0f);
      for (int i = 0; i < 3; ++i) {
        if (AsFloat(v, i) != 0.0f) EncodeCoord(AsFloat(v, i), w);
      }
      return;
  }
}

}  // namespace korvane::forge
