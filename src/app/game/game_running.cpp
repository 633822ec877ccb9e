#include "app/game/game_running.h"

#include "platform/host/host_system.h"

namespace korvane::app::game {

Result<bool> GameRunning(const Context& ctx) { return host::CurrentHost().ImageRunning(ctx, kGameImage); }

}  // namespace korvane::app::game
