// One run of the recording task of a tutorial take: find the practice game's
// window, record it with FFmpeg until stopped, failed or 90 seconds of video,
// and check the file. Used by one task thread.
#pragma once

#include <string>

#include "app/tutorials/practice_link.h"
#include "app/tutorials/tutorial_recording.h"
#include "platform/context.h"
#include "platform/host/host_system.h"
#include "platform/status.h"

namespace korvane::app {

struct TakeCapture {
  const std::string& ffmpeg_bin;
  host::HostSystem& host;
  const TakeLimits& limits;
  ContextPtr stopping;  // done when the service stops: FFmpeg is killed

  // Records `take` (moving its phase to recording and finishing on the way)
  // and returns OK when its file is usable; a refusal with the message the
  // player sees, or another error (the file may be left for the caller to
  // remove).
  Status Run(TutorialRecording& take, PracticeSessionView& session);
};

// The FFmpeg arguments of a take: the capture input, then 90 seconds of
// H.264 into `path` (never overwriting).
std::vector<std::string> TakeFfmpegArgs(const std::string& ffmpeg_bin, const std::vector<std::string>& input,
                                        const std::string& path);

}  // namespace korvane::app
