#include "app/game/game_feed.h"

#include <csignal>

#include "app/env.h"
#include "app/game/playback_limits.h"
#include "app/game/playback_routes.h"
#include "app/game/playback_session.h"
#include "app/game/png_frames.h"
#include "app/http/request_frame.h"
#include "platform/crypto.h"
#include "platform/host/host_system.h"
#include "platform/log.h"
#include "platform/process.h"

namespace korvane::app::game {
namespace {

using Clock = std::chrono::steady_clock;

// Clears the session's `encoding` flag when the feed ends.
struct EncodingGuard {
  PlaybackSession& session;
  ~EncodingGuard() { session.encoding.store(false); }
};

// Stops FFmpeg when the feed ends, however it ends.
struct CaptureGuard {
  Process& ffmpeg;
  ~CaptureGuard() {
    ffmpeg.Signal(SIGTERM);
    if (!ffmpeg.Wait(std::chrono::seconds(3)).has_value()) {
      ffmpeg.Signal(SIGKILL);
      ffmpeg.Wait(std::chrono::seconds(3));
    }
  }
};

}  // namespace

std::vector<std::string> FeedCommand(const std::string& ffmpeg, const std::vector<std::string>& input) {
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char* a : {"-an", "-c:v", "png", "-pix_fmt", "rgb24", "-compression_level", "1", "-threads", "4",
                        "-fps_mode", "passthrough", "-f", "image2pipe", "pipe:1"}) {
    argv.emplace_back(a);
  }
  return argv;
}

Status StreamGameFeed(PlaybackSession& session, http::ResponseWriter& w) {
  bool idle = false;
  if (!session.encoding.compare_exchange_strong(idle, true)) return ApiError(409, kMsgFeedBusy);
  EncodingGuard encoding{session};

  host::CaptureTarget target;
  target.frame_rate = 24;
  Result<std::vector<std::string>> input = host::CurrentHost().CaptureInput(target);
  if (!input.ok()) {
    log::Warn("CS2 original capture unavailable", {{"error", input.status().message()}});
    return ApiError(409, kMsgCaptureStart);
  }
  ProcessOptions options;
  options.argv = FeedCommand(Env("FFMPEG_BIN", "ffmpeg"), *input);
  options.pipe_stdout = true;
  options.own_group = true;
  Result<Process> ffmpeg = Process::Start(options);
  if (!ffmpeg.ok()) {
    log::Warn("CS2 original capture failed to start", {{"error", ffmpeg.status().message()}});
    return ApiError(409, kMsgCaptureStart);
  }
  CaptureGuard capture{*ffmpeg};
  const PlaybackLimits limits = CurrentPlaybackLimits();
  w.SetSendTimeout(limits.feed_write);
  auto stopped = [&session, &w] { return session.Done() || w.ClientGone(); };

  PngFrameReader frames(ffmpeg->stdout_fd());
  Result<std::string> frame = frames.Next(Clock::now() + limits.first_frame, stopped);
  if (!frame.ok()) {
    if (!frame.status().IsCancelled()) log::Warn("CS2 original capture gave no frame", {{"error", frame.status().message()}});
    return ApiError(409, kMsgNoFrame);
  }
  const std::string boundary = crypto::Token().substr(0, 32);
  w.SetHeader("Content-Type", "multipart/x-mixed-replace; boundary=" + boundary);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  while (true) {
    std::string head = "--" + boundary + "\r\nContent-Type: image/png\r\nContent-Length: " +
                       std::to_string(frame->size()) + "\r\n\r\n";
    if (!w.Write(head) || !w.Write(*frame) || !w.Write("\r\n") || !w.Flush()) break;
    frame = frames.Next(Clock::time_point::max(), stopped);
    if (!frame.ok()) {
      if (!frame.status().IsCancelled()) log::Warn("CS2 original feed ended", {{"error", frame.status().message()}});
      break;
    }
  }
  return Status::OK();
}

}  // namespace korvane::app::game
