#include "replay/highlights/smart_clip.h"

#include <algorithm>

#include "replay/review/ops.h"

namespace korvane::replay {
namespace {


constexpr std::int64_t kMaxLeadInMs = 6000;   // earliest clip start before the first kill
constexpr std::int64_t kMaxFollowMs = 4000;   // latest clip end after the last kill
constexpr std::int64_t kStepMs = 1100;        // largest gap between two moments of one fight
constexpr std::int64_t kBeforeOpeningMs = 650;
constexpr std::int64_t kBeforeKillMs = 1250;
constexpr std::int64_t kAfterAftermathMs = 1600;

bool Between(const Event& e, const std::string& a, const std::string& b) {
  return (e.actor == a && e.target == b) || (e.actor == b && e.target == a);
}

// The earliest moment of the duel that led to `first`, walking back from it.
std::int64_t Opening(std::span<const Event> events, std::int64_t lo, const Event& first) {
  std::int64_t opening = first.ms;
  auto begin = std::lower_bound(events.begin(), events.end(), first.ms,
                                [](const Event& e, std::int64_t ms) { return e.ms < ms; });
  for (auto it = begin; it != events.begin();) {
    const Event& e = *--it;
    if (e.ms < lo) break;
    if (e.kind == "grenade" && e.actor == first.actor && !e.weapon.empty() && e.weapon == first.weapon) {
      // A grenade kill's clip starts at its throw, however long the flight.
      return std::min(opening, e.ms);
    }
    if (opening - e.ms > kStepMs) {
      // Too far from the fight for a gun duel; only a throw may still count.
      if (IsFirearm(first.weapon)) break;
      continue;
    }
    if (e.kind == "shot" && e.actor == first.actor && e.weapon == first.weapon) {
      opening = e.ms;
    } else if (e.kind == "damage" && e.damage > 0 && OpposingPlayers(e) && Between(e, first.actor, first.target)) {
      opening = e.ms;
    }
  }
  return opening;
}

// The last moment of the fight that followed `last`, walking forward from it.
// The last killer's own death ends the fight.
std::int64_t Aftermath(std::span<const Event> events, std::int64_t hi, const Event& last) {
  std::int64_t aftermath = last.ms;
  auto begin = std::upper_bound(events.begin(), events.end(), last.ms,
                                [](std::int64_t ms, const Event& e) { return ms < e.ms; });
  for (auto it = begin; it != events.end(); ++it) {
    const Event& e = *it;
    if (e.ms > hi || e.ms - aftermath > kStepMs) break;
    if (!OpposingPlayers(e)) continue;
    if (e.kind == "kill" && e.target == last.actor) return e.ms;
    if (e.kind == "damage" && e.damage > 0 && (e.actor == last.actor || e.target == last.actor)) aftermath = e.ms;
  }
  return aftermath;
}

}  // namespace

ClipBounds SmartClipBounds(std::span<const Event> events, std::int64_t lower, std::int64_t upper,
                           const Event& first, const Event& last) {
  const std::int64_t hi = std::min(last.ms + kMaxFollowMs, upper);
  const std::int64_t lo = std::max(lower, first.ms - kMaxLeadInMs);
  const std::int64_t opening = Opening(events, lo, first);
  const std::int64_t aftermath = Aftermath(events, hi, last);
  return ClipBounds{std::max(lo, std::min(opening - kBeforeOpeningMs, first.ms - kBeforeKillMs)),
                    std::min(aftermath + kAfterAftermathMs, hi)};
}

}  // namespace korvane::replay
