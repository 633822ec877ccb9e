// Whether the game runs, through the host's process check.
#pragma once

#include "platform/context.h"
#include "platform/result.h"

namespace korvane::app::game {

// The game's process image name.
inline constexpr const char* kGameImage = "cs2.exe";

// True when a cs2.exe process runs; an error when the check itself failed.
// Bounded by `ctx` and by four seconds. Safe from any thread.
Result<bool> GameRunning(const Context& ctx);

}  // namespace korvane::app::game
