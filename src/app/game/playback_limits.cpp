#include "app/game/playback_limits.h"

#include <mutex>

namespace korvane::app::game {
namespace {

std::mutex g_mu;
PlaybackLimits g_limits;  // guarded by g_mu

}  // namespace

PlaybackLimits CurrentPlaybackLimits() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_limits;
}

void SetPlaybackLimitsForTesting(const PlaybackLimits& limits) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_limits = limits;
}

}  // namespace korvane::app::game
