// Running the render script: `node_bin script work_dir --cancel-on-eof`, its
// standard error passed through, its standard output read for progress.
//
// When `ctx` ends the script's standard input is closed (its signal to stop)
// and, if it is still running 12 seconds later, it is killed with everything
// it started. Not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/status.h"

namespace korvane::app {

inline constexpr std::chrono::seconds kRenderStopGrace{12};
inline constexpr size_t kRenderLineLimit = 64 * 1024;

struct RenderRun {
  std::string node_bin;
  std::string script;
  std::string work_dir;
  // Called with each output line that holds an integer, clamped to 3..91,
  // when it is higher than any value passed before.
  std::function<void(int)> on_progress;
  std::chrono::seconds stop_grace = kRenderStopGrace;
};

// OK when the script exited 0 and `ctx` did not end; otherwise an error
// ("render process: …" with the exit code, the signal or the cancellation).
Status RunRender(const ContextPtr& ctx, const RenderRun& run);

// The progress value of one output line: an integer clamped to 3..91, or -1
// when the line is not an integer.
int RenderProgress(std::string_view line);

}  // namespace korvane::app
