// One live in-game playback: the playback script's standard input, its first
// line, and the flags the routes test. Shared between the routes and the
// watcher task that reads the script's output; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/status.h"

namespace korvane::app::game {

inline constexpr const char* kMsgSessionGone = "原画会话已退出，请重新打开";

struct PlaybackSession {
  PlaybackSession(std::string owner_id, std::string demo_id) : owner(std::move(owner_id)), demo(std::move(demo_id)) {}
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;
  ~PlaybackSession() { CloseInput(); }

  const std::string owner;  // the user who opened it
  const std::string demo;   // the demo it plays
  std::atomic<bool> ready{false};     // the script reported the game open
  std::atomic<bool> encoding{false};  // a page receives the live picture

  // Takes over `fd`, the write end of the script's standard input.
  void SetInput(int fd);
  // Writes `command` as one JSON line; 409 kMsgSessionGone when that fails
  // or the input is closed. Writes are serialised.
  Status Send(const nlohmann::json& command);
  void CloseInput();

  // The script's first line ("" when its output ended without one).
  void SetFirstLine(const std::string& line);
  // The first line, once given, or nullopt when `until` passed first.
  std::optional<std::string> WaitFirstLine(std::chrono::steady_clock::time_point until);

  // `done`: closed when the script has ended.
  void MarkDone();
  bool Done() const;

 private:
  std::mutex commands_;
  int input_ = -1;  // guarded by commands_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> first_line_;  // guarded by mu_
  bool done_ = false;                      // guarded by mu_
};

}  // namespace korvane::app::game
