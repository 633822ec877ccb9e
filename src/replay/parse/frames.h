// Readings used while recording a frame that stand on their own:
// the burning patches of a fire and a pawn's view angles. Pure; thread-safe
// on sources no one is changing.
#pragma once

#include <optional>
#include <vector>

#include "replay/model/frame.h"
#include "replay/parse/visual_props.h"

namespace korvane::replay {

// Appends the centre of every burning patch of a fire ("CInferno"):
// "m_fireCount" (unsigned, or a non-negative signed 32-bit value; else 0),
// at most 64 patches, each "m_bFireIsBurning.%04d" true with a finite
// "m_firePositions.%04d".
void AppendBurningFires(const PropertySource& fire, std::vector<Point>* out);

struct ViewAngles {
  double pitch = 0;
  double yaw = 0;
};
// "m_angEyeAngles" as pitch and yaw when both are finite; nullopt when the
// property is missing or they are not finite. A value that is not a list of
// at least three floats throws std::runtime_error (a parse failure).
std::optional<ViewAngles> ReadViewAngles(const PropertySource& pawn);

}  // namespace korvane::replay
