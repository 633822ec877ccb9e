// The process-wide slot of the one in-game playback session, and the check of
// the practice session that playback must not run beside. The slot is empty
// or holds one session; it changes only by compare-and-swap. Safe from any
// thread.
#pragma once

#include <functional>
#include <memory>

namespace korvane::app::game {

struct PlaybackSession;  // playback_session.h

// The session in the slot, or null.
std::shared_ptr<PlaybackSession> CurrentPlayback();
// Puts `session` into the empty slot; false when the slot was taken.
bool PlacePlayback(const std::shared_ptr<PlaybackSession>& session);
// Empties the slot only if it still holds `session`.
void ClearPlayback(const PlaybackSession* session);
// Whether a playback session exists (opening or open).
bool PlaybackActive();

// Whether a practice session runs: the practice area installs its check at
// start; without one, false.
void SetPracticeRunningCheck(std::function<bool()> check);
bool PracticeRunning();

}  // namespace korvane::app::game
