/*
 * Derives a player's movement from two successive samples. ObserveMotion reads the flags from the
 * pawn and NextMotion combines them with the previous history; the caller stores the result and
 * passes it back next time. A break between samples drops velocity and travel and restarts the
 * airborne phase.
 */
#include "replay/parse/motion.h"

#include <cmath>

namespace korvane::replay {

using demo::Value;
using demo::ValueType;

MotionHistory NextMotion(const MotionHistory* previous, std::int64_t ms, const std::optional<Point>& position,
                         std::optional<bool> walking, std::optional<bool> grounded) {
  Motion m;
  m.walking = walking;
  m.grounded = grounded;
  bool continuous = false;
  if (previous && position && previous->position) {
    std::int64_t dt = ms - previous->ms;
    const Point& a = *previous->position;
    const Point& b = *position;
    double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The minimum of 1 ms also prevents division by zero. A move of 30 units along x in 50 ms
    // gives a velocity of 600 units per second.
    if (dt >= 1 && dt <= kMotionMaxGapMs && dist <= kMotionMaxJump) {
      continuous = true;
      double t = static_cast<double>(dt);
      m.velocity = Point{std::round(dx * 1000 / t), std::round(dy * 1000 / t), std::round(dz * 1000 / t)};
      // Travel adds horizontal distance only, although the jump test above includes height.
      m.travel = previous->motion.travel + std::sqrt(dx * dx + dy * dy);
    }
  }
  // With the ground flag unknown, neither time is set, so an airborne phase is forgotten and the
  // next grounded sample is no landing.
  if (grounded) {
    if (!*grounded) {
      // Keeps the start of an unbroken airborne phase; after a gap or on the first sample it
      // starts now.
      m.airborne_ms = continuous && previous->motion.airborne_ms ? *previous->motion.airborne_ms : ms;
    } else if (continuous) {
      // Airborne before and grounded now is a landing. A landing at 1000 ms is still carried at
      // 1349 and gone at 1350.
      if (previous->motion.airborne_ms) {
        m.land_ms = ms;
      } else if (previous->motion.land_ms && ms - *previous->motion.land_ms < kLandKeepMs) {
        m.land_ms = previous->motion.land_ms;
      }
    }
  }
  return MotionHistory{ms, position, m};
}

namespace {

const demo::PropertyKey kIsWalking("m_bIsWalking");
const demo::PropertyKey kFlags("m_fFlags");

}  // namespace

MotionHistory ObserveMotion(const PropertySource& pawn, const std::optional<Point>& position, std::int64_t ms,
                            const MotionHistory* previous) {
  std::optional<bool> walking = VisualBool(pawn, kIsWalking);
  std::optional<bool> grounded;
  if (std::optional<Value> f = pawn.Get(kFlags)) {
    if (f->is(ValueType::kUInt32)) grounded = (f->u32 & 1u) != 0;
    else if (f->is(ValueType::kUInt64)) grounded = (f->u64 & 1u) != 0;
    else if (f->is(ValueType::kInt32)) grounded = (f->i32 & 1) != 0;
  }
  return NextMotion(previous, ms, position, walking, grounded);
}

bool MotionEmpty(const Motion& m) {
  return !m.grounded && !m.walking && !m.velocity && m.travel == 0 && !m.airborne_ms && !m.land_ms;
}

double RoundTravel(double travel) { return std::round(travel * 10) / 10; }

}  // namespace korvane::replay
