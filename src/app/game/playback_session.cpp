#include "app/game/playback_session.h"

#include <unistd.h>

#include <cerrno>

#include "app/http/request_frame.h"
#include "platform/process.h"

namespace korvane::app::game {

void PlaybackSession::SetInput(int fd) {
  std::lock_guard<std::mutex> lock(commands_);
  if (input_ >= 0) ::close(input_);
  input_ = fd;
}

Status PlaybackSession::Send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  std::lock_guard<std::mutex> lock(commands_);
  if (input_ < 0) return ApiError(409, kMsgSessionGone);
  if (!WriteToChild(input_, line).ok()) return ApiError(409, kMsgSessionGone);
  return Status::OK();
}

void PlaybackSession::CloseInput() {
  std::lock_guard<std::mutex> lock(commands_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void PlaybackSession::SetFirstLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!first_line_) first_line_ = line;
  cv_.notify_all();
}

std::optional<std::string> PlaybackSession::WaitFirstLine(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [this] { return first_line_.has_value(); });
  return first_line_;
}

void PlaybackSession::MarkDone() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool PlaybackSession::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

}  // namespace korvane::app::game
