// Visual detail: what the 3D viewer needs to dress a living player
// and the weapon in hand — model handles, item and paint ids, scope, hand,
// reload, view-model and camera settings, crouch, and the movement detail.
//
// Read from the pawn and the active weapon's entity with the readers of
// visual_props.h; never fails. Pure; thread-safe on sources no one changes.
#pragma once

#include <optional>

#include "replay/model/frame.h"
#include "replay/parse/visual_props.h"

namespace korvane::replay {

// The visual detail of a pawn holding `weapon` (null when it has no active
// weapon with an entity), with `motion` attached as is; nullopt when every
// field is empty.
std::optional<Visual> ObserveVisual(const PropertySource& pawn, const PropertySource* weapon,
                                    const std::optional<Motion>& motion);

}  // namespace korvane::replay
