// Motion: the movement detail of a living player in each recorded
// frame — grounded and walking flags, velocity and travel over an unbroken
// run of samples, the start of an airborne phase and the moment of landing.
//
// The parse keeps one MotionHistory per player per round (reset at each
// round start, forgotten when the player is dead) and calls ObserveMotion for
// every recorded frame, kill frames included. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "replay/model/frame.h"
#include "replay/parse/visual_props.h"

namespace korvane::replay {

// The last movement sample of a player.
struct MotionHistory {
  std::int64_t ms = 0;
  std::optional<Point> position{};
  Motion motion{};  // travel unrounded
};

// Two samples are continuous when 1 to 450 ms apart, both positions known
// and at most 180 world units apart (x, y and z).
constexpr std::int64_t kMotionMaxGapMs = 450;
constexpr double kMotionMaxJump = 180;
// landMs is kept while the landing is less than this long ago.
constexpr std::int64_t kLandKeepMs = 350;

// The next history from the flags read off the pawn (nullopt when unknown)
// and the player's position; `previous` is null for the first sample.
MotionHistory NextMotion(const MotionHistory* previous, std::int64_t ms, const std::optional<Point>& position,
                         std::optional<bool> walking, std::optional<bool> grounded);

// Reads "m_bIsWalking" and the lowest bit of "m_fFlags" from the pawn, then
// NextMotion.
MotionHistory ObserveMotion(const PropertySource& pawn, const std::optional<Point>& position, std::int64_t ms,
                            const MotionHistory* previous);

// True when no field of the motion is set (travel 0 counts as unset).
bool MotionEmpty(const Motion& m);

// Travel as written in a frame: one decimal, halves away from zero.
double RoundTravel(double travel);

}  // namespace korvane::replay
