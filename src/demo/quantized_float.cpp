#include <cmath>

#include "demo/field_decoder.h"

namespace korvane::demo {

// The order of adjustments and the float32 arithmetic below reproduce the
// engine's own derivation; decoded values depend on them bit for bit.
bool QuantizedFloat::Init(uint32_t bit_count, uint32_t encode_flags, float low_value, float high_value) {
  if (bit_count == 0 || bit_count >= 32) return false;
  bits = bit_count;
  low = low_value;
  high = high_value;
  flags = encode_flags;
  if (!std::isfinite(low) || !std::isfinite(high)) return false;

  if (flags != 0) {
    if ((low == 0.0f && (flags & kRoundDown)) || (high == 0.0f && (flags & kRoundUp))) flags &= ~kEncodeZero;
    if (low == 0.0f && (flags & kEncodeZero)) {
      flags |= kRoundDown;
      flags &= ~kEncodeZero;
    }
    if (high == 0.0f && (flags & kEncodeZero)) {
      flags |= kRoundUp;
      flags &= ~kEncodeZero;
    }
    if (low > 0.0f || high < 0.0f) flags &= ~kEncodeZero;
    if (flags & kEncodeIntegers) flags &= ~(kRoundUp | kRoundDown | kEncodeZero);
    if ((flags & (kRoundDown | kRoundUp)) == (kRoundDown | kRoundUp)) return false;
  }

  uint32_t steps = 1u << bits;
  if (flags & kRoundDown) {
    high -= (high - low) / static_cast<float>(steps);
  } else if (flags & kRoundUp) {
    low += (high - low) / static_cast<float>(steps);
  }
  if (flags & kEncodeIntegers) {
    float delta = high - low;
    if (delta < 1.0f) delta = 1.0f;
    double delta_log2 = std::ceil(std::log2(static_cast<double>(delta)));
    if (delta_log2 > 30) return false;
    uint32_t range2 = 1u << static_cast<uint32_t>(delta_log2);
    uint32_t bc = bits;
    while ((uint64_t{1} << bc) <= range2) ++bc;
    if (bc > 31) return false;
    if (bc > bits) {
      bits = bc;
      steps = 1u << bits;
    }
    float offset = static_cast<float>(range2) / static_cast<float>(steps);
    high = low + static_cast<float>(range2) - offset;
  }
  AssignMultipliers(steps);
  if (high_low_mul == 0.0f || !std::isfinite(high_low_mul)) return false;

  if ((flags & kRoundDown) && Quantize(low) == low) flags &= ~kRoundDown;
  if ((flags & kRoundUp) && Quantize(high) == high) flags &= ~kRoundUp;
  if ((flags & kEncodeZero) && Quantize(0.0f) == 0.0f) flags &= ~kEncodeZero;
  return true;
}

void QuantizedFloat::AssignMultipliers(uint32_t steps) {
  float range = high - low;
  uint32_t top = bits == 32 ? 0xFFFFFFFEu : (1u << bits) - 1;
  float top_f = static_cast<float>(top);
  float mul = std::fabs(range) <= 0.0f ? top_f : top_f / range;
  auto too_big = [&](float m) {
    float product = m * range;
    return product > top_f || static_cast<double>(product) > static_cast<double>(top_f);
  };
  if (too_big(mul)) {
    for (float factor : {0.9999f, 0.99f, 0.9f, 0.8f, 0.7f}) {
      mul = top_f / range * factor;
      if (!too_big(mul)) break;
    }
  }
  high_low_mul = mul;
  dec_mul = 1.0f / static_cast<float>(steps - 1);
}

float QuantizedFloat::Quantize(float v) const {
  if (v < low) return low;
  if (v > high) return high;
  uint32_t i = static_cast<uint32_t>((v - low) * high_low_mul);
  return low + (high - low) * (static_cast<float>(i) * dec_mul);
}

float QuantizedFloat::Decode(BitReader& r) const {
  if ((flags & kRoundDown) && r.ReadBool()) return low;
  if ((flags & kRoundUp) && r.ReadBool()) return high;
  if ((flags & kEncodeZero) && r.ReadBool()) return 0.0f;
  return low + (high - low) * static_cast<float>(r.ReadBits(bits)) * dec_mul;
}

}  // namespace korvane::demo
