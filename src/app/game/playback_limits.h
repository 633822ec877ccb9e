// The time limits of in-game playback: how long opening a demo in the game may
// take, how long the live picture may take to show its first frame, and how
// long one write to a page of the live picture may wait for that page.
//
// The service always runs with the values below; tests shorten them through
// SetPlaybackLimitsForTesting to exercise each limit in seconds rather than
// minutes. Thread-safe.
#pragma once

#include <chrono>

namespace korvane::app::game {

struct PlaybackLimits {
  std::chrono::milliseconds open{120000};        // the whole open request
  std::chrono::milliseconds first_frame{10000};  // the feed's first frame
  std::chrono::milliseconds feed_write{5000};    // each write of the feed
};

// The limits in force.
PlaybackLimits CurrentPlaybackLimits();

// Replaces the limits (tests only); PlaybackLimits{} restores the service's.
void SetPlaybackLimitsForTesting(const PlaybackLimits& limits);

}  // namespace korvane::app::game
