// Throwing a line-up inside the practice session and restoring a normal view:
// the service sends the practice script one step at a time and trusts a step
// only when the script acknowledged it with the command's id and the game's
// own console log confirms it (pose echoes, noclip state, the server's throw
// line). Also the game-window probe and its error mapping, which recording a
// take uses too. Thread-safe: state lives in the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/practice/lineups.h"
#include "app/practice/practice_session.h"
#include "platform/context.h"
#include "platform/host/host_system.h"
#include "platform/status.h"

namespace korvane::app::practice {

inline constexpr const char* kMsgThrowBusy = "上一颗道具正在示范，请稍等";

// Limits of the steps; shorter only in tests.
struct ThrowTimings {
  std::chrono::milliseconds connect{74000};
  std::chrono::milliseconds prepare{9000};
  std::chrono::milliseconds lift{3000};
  std::chrono::milliseconds ground{3000};
  std::chrono::milliseconds release{8000};
  std::chrono::milliseconds reset{3000};
  std::chrono::milliseconds poll{120};
};

// practiceWait: tests `condition` at once and then every `poll`; false when
// the script has exited, `limit` passes, `ctx` ends or the session ends.
bool PracticeWait(const ContextPtr& ctx, PracticeSession& s, std::chrono::milliseconds limit,
                  std::chrono::milliseconds poll, const std::function<bool()>& condition);

// The game window's handle from a probe's "WINDOW <handle>" answer (a
// positive decimal); nullopt otherwise.
std::optional<uint64_t> WindowHandle(const std::string& output);

// practiceHelperError: the user-facing refusal for a probe that ended with an
// error (unknown answers are logged at warning level first).
Status PracticeHelperError(const host::WindowProbeResult& probe, const std::string& map);

// Runs the window probe for the session (WORK_DIR made absolute first).
host::WindowProbeResult ProbePracticeWindow(const ContextPtr& ctx, host::HostSystem& host,
                                            const std::string& work_dir, const PracticeSession& s);

struct ThrowRequest {
  ThrowPlan plan;
  bool audit = false;  // leave the game window alone (no probe, no raise)
};

// runEngineThrow: ready check, window, prepare, (lift and ground when
// airborne), throw, release confirmed. Every failure is a 409 refusal naming
// the step; a missing console log is an internal error.
Status RunEngineThrow(const ContextPtr& ctx, host::HostSystem& host, const std::string& work_dir,
                      PracticeSession& s, const ThrowRequest& request, const ThrowTimings& t = {});

// The view reset, given a session whose script is connected and that is
// ready; the caller holds the session's throwing flag.
Status RunViewReset(const ContextPtr& ctx, PracticeSession& s, const ThrowTimings& t = {});

}  // namespace korvane::app::practice
