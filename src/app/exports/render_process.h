// Running the render script: `node_bin script work_dir --cancel-on-eof`, its
// standard error passed through, its standard output read for progress.
//
// When `ctx` ends the script's standard input is closed (its signal to stop)
// and, if it is still running 12 seconds later, it is killed with everything
// it started. A script that writes nothing to its standard output for the
// stall limit is taken to hang (a dead encoder, a page that never answers) and
// is killed at once with everything it started; the script reports after
// every batch of frames, so a working render is never that quiet. Not shared
// between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

inline constexpr std::chrono::seconds kRenderStopGrace{12};
inline constexpr size_t kRenderLineLimit = 64 * 1024;
inline constexpr std::chrono::seconds kRenderStallLimit{120};

struct RenderRun {
  std::string node_bin;
  std::string script;
  std::string work_dir;
  // Called with each output line that holds an integer, clamped to 3..91,
  // when it is higher than any value passed before.
  std::function<void(int)> on_progress;
  std::chrono::seconds stop_grace = kRenderStopGrace;
  std::chrono::milliseconds stall_limit = kRenderStallLimit;
  // Added to the inherited environment.
  std::map<std::string, std::string> env;
};

// OK when the script exited 0 and `ctx` did not end; otherwise an error
// ("render process: …" with the exit code, the signal, the stall or the
// cancellation).
Status RunRender(const ContextPtr& ctx, const RenderRun& run);

// The progress value of one output line: an integer clamped to 3..91, or -1
// when the line is not an integer.
int RenderProgress(std::string_view line);

}  // namespace korvane::app
