// What only the player's own operating system offers the game integration:
// whether the game's process runs, finding the game window and bringing it to
// the front, and the FFmpeg input that captures that window. Everything else in
// the service stays unaware of which system it runs on.
//
// One implementation per system, chosen at build time (Windows: tasklist,
// PowerShell and the window calls, FFmpeg's gfxcapture; Linux: /proc, and
// FFmpeg's X11 capture when a display exists). Tests install a fake with
// SetHostSystemForTesting. Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/status.h"

namespace korvane::host {

// A search for the practice game's window (see ProbePracticeWindow).
struct WindowProbeRequest {
  std::string work_dir;     // absolute folder for the probe's own work files
  std::string map;          // the practice map
  std::string nonce;        // the session nonce the game echoed at start
  std::string console_log;  // the game's console.log
};

struct WindowProbeResult {
  // The probe's trimmed answer: "WINDOW <handle>" on success, otherwise one of
  // INVALID, OFFLINE_SESSION, LEFT_MAP, GAME_CLOSED, ERROR (or anything else
  // a broken probe printed).
  std::string output;
  // Trimmed standard error of a failed probe, at most 1800 bytes.
  std::string detail;
  // Ok when the probe succeeded; the reason otherwise.
  Status status;
};

// Which window an FFmpeg capture should read.
struct CaptureTarget {
  // 0: the window titled "Counter-Strike 2" of cs2.exe, found by FFmpeg;
  // otherwise the window with this handle.
  uint64_t window = 0;
  int width = 0;        // 0: the window's own size; otherwise scaled to fit
  int height = 0;
  int frame_rate = 24;
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;

  // Whether a process whose image name is `image` (compared without regard
  // to case, e.g. "cs2.exe") runs. An error only when the check itself failed.
  // Bounded by `ctx` and by four seconds.
  virtual Result<bool> ImageRunning(const Context& ctx, std::string_view image) = 0;

  // Waits (up to 70 seconds, or until `ctx` ends) for the practice game's
  // process started with this nonce to have a window and its console log to
  // show the practice map loaded on the local server.
  virtual WindowProbeResult ProbePracticeWindow(const Context& ctx, const WindowProbeRequest& request) = 0;

  // Brings the window to the front. Fails for handle 0 or when the system
  // would not let it come forward.
  virtual Status RaiseWindow(uint64_t handle) = 0;

  // FFmpeg input arguments (everything before the output options) that read
  // the game window's picture as raw video frames. Unavailable when this
  // system cannot capture windows (no display).
  virtual Result<std::vector<std::string>> CaptureInput(const CaptureTarget& target) = 0;
};

// The host this process runs on (or the test's fake).
HostSystem& CurrentHost();

// Replaces the host for tests; nullptr restores the real one. Not thread-safe
// against concurrent CurrentHost() calls: set it before the service starts.
void SetHostSystemForTesting(HostSystem* fake);

}  // namespace korvane::host
