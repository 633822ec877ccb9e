// The parse job: a demo in the library becomes a published replay. It copies
// the demo out of the store while hashing it, recognises duplicates, parses it
// round by round, stages each round's frames as gzip-compressed 30-second
// segments under a fresh prefix, and publishes everything in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/jobs/types.h"
#include "replay/model/model.h"

namespace korvane::pg {
class Tx;
}

namespace korvane::app {

class Server;

// A 30-second window of a round's frames, trails and effects (see the cut rules).
struct SegmentWindow {
  int64_t from = 0;
  int64_t to = 0;
  replay::Segment segment;
};

// A window cut from a round without copying its frames: the frames are the
// round's [first_frame, end_frame), the trails (points cut to the window) and
// effects are copies, which are few.
struct WindowCut {
  int64_t from = 0;
  int64_t to = 0;
  size_t first_frame = 0;
  size_t end_frame = 0;
  std::vector<replay::Trail> trails;
  std::vector<replay::UtilityEffect> effects;

  // The window's segment over `round`, the round it was cut from.
  replay::SegmentView View(const replay::RoundData& round) const;
};

// Cuts a round into its windows: one frame of overlap on each side, trails
// from 6.5 s before a window, effects that overlap it.
std::vector<WindowCut> CutWindows(const replay::RoundData& round);
// The same windows holding copies of their frames.
std::vector<SegmentWindow> CutSegments(const replay::RoundData& round);

// The segment as stored: JSON with HTML-sensitive characters escaped and a
// trailing newline, gzip-compressed at the default level.
std::string EncodeSegment(const replay::Segment& segment);

// The message of a demo whose parse has failed for good ("解析失败。…后重试").
const char* ParseFailedMessage();

// Removes every object of a duplicate demo and clears its purge_pending
// mark; the maintenance loop calls it again for duplicates still marked.
Status RemoveDuplicateFiles(Server& s, const ContextPtr& ctx, const std::string& id);

// Test seam: called with the publishing transaction just before its COMMIT
// (an empty function: nothing). It may cut the connection, commit behind the
// job's back or throw, so that a COMMIT with no answer and an exception late
// in the job can be shown on a real server. Safe to call from any thread.
void SetPublishCommitHookForTesting(std::function<void(pg::Tx&)> hook);

jobs::JobOutcome ParseDemoJob(Server& s, const ContextPtr& ctx, const jobs::Job& job);

}  // namespace korvane::app
