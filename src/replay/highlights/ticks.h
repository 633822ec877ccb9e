// Tick arithmetic of clips: a clip's start and end ticks are derived from a
// reference event's tick and the distance in milliseconds to it.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korvane::replay::analysis {

// ⌊delta_ms × rate / 1000⌋ and ⌈delta_ms × rate / 1000⌉. Multiplying before
// dividing keeps whole-tick distances exact (1000 ms at 64 ticks is 64, not
// 64.000000001, which ceil would turn into 65).
// A tick rate comes from the recording: a hostile one may be absurd, so the
// result saturates at ±2^50 ticks, where adding any tick of a demo (32 bits)
// still cannot overflow.
inline std::int64_t SaturatedTicks(double ticks) {
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  if (std::isnan(ticks)) return 0;
  return static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit));
}
inline std::int64_t TicksFloor(std::int64_t delta_ms, double rate) {
  return SaturatedTicks(std::floor(static_cast<double>(delta_ms) * rate / 1000));
}
inline std::int64_t TicksCeil(std::int64_t delta_ms, double rate) {
  return SaturatedTicks(std::ceil(static_cast<double>(delta_ms) * rate / 1000));
}

}  // namespace korvane::replay::analysis
