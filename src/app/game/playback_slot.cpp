#include "app/game/playback_slot.h"

#include <atomic>
#include <mutex>

namespace korvane::app::game {
namespace {

std::atomic<std::shared_ptr<PlaybackSession>> g_slot;

std::mutex g_practice_mu;
std::function<bool()> g_practice_running;  // guarded by g_practice_mu

}  // namespace

std::shared_ptr<PlaybackSession> CurrentPlayback() { return g_slot.load(); }

bool PlacePlayback(const std::shared_ptr<PlaybackSession>& session) {
  std::shared_ptr<PlaybackSession> empty;
  return g_slot.compare_exchange_strong(empty, session);
}

void ClearPlayback(const PlaybackSession* session) {
  std::shared_ptr<PlaybackSession> current = g_slot.load();
  while (current && current.get() == session) {
    if (g_slot.compare_exchange_weak(current, nullptr)) return;
  }
}

bool PlaybackActive() { return g_slot.load() != nullptr; }

void SetPracticeRunningCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(g_practice_mu);
  g_practice_running = std::move(check);
}

bool PracticeRunning() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> lock(g_practice_mu);
    check = g_practice_running;
  }
  return check ? check() : false;
}

}  // namespace korvane::app::game
