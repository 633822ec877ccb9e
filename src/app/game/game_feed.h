// The live picture of the game window: FFmpeg captures it (input from the
// host system) and writes PNG frames, which go to the page as one part each
// of a multipart/x-mixed-replace answer. One feed per session at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response.h"
#include "platform/status.h"

namespace korvane::app::game {

struct PlaybackSession;

// FFmpeg's full command line for the feed, around the capture `input`.
std::vector<std::string> FeedCommand(const std::string& ffmpeg, const std::vector<std::string>& input);

// Streams the feed until the client goes away, the session ends or a frame
// cannot be read or written. Refusals before the answer starts: 409
// kMsgFeedBusy, kMsgCaptureStart, kMsgNoFrame (playback_routes.h).
Status StreamGameFeed(PlaybackSession& session, http::ResponseWriter& w);

}  // namespace korvane::app::game
