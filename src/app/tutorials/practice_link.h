// What a tutorial take needs of the practice session on the player's PC: a
// session for the map (found or started), its phase, its end, and the search
// for its game window. The practice area provides the real one; tests a
// stand-in. Implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/result.h"

namespace korvane::app {

class PracticeSessionView {
 public:
  virtual ~PracticeSessionView() = default;
  // The session's phase: "starting", "ready" or "disconnected".
  virtual std::string Phase() = 0;
  // True once the session has ended (the game exited or never came up).
  virtual bool Ended() = 0;
  // Looks for the session's game window until it is found, the probe gives
  // up, or `ctx` ends. Returns the probe's output ("WINDOW <handle>" when it
  // succeeded), or the refusal that explains a failed probe.
  virtual Result<std::string> ProbeWindow(const ContextPtr& ctx) = 0;
};

class PracticeLink {
 public:
  virtual ~PracticeLink() = default;
  // True when the game is installed on this machine and `req` may use it
  // (a loopback request).
  virtual bool Installed(const http::Request& req) = 0;
  // The live practice session for `map`, or a new one; the refusal (for
  // example another map's session is live) otherwise.
  virtual Result<std::shared_ptr<PracticeSessionView>> GetOrStart(const ContextPtr& ctx, const std::string& map) = 0;
};

class Server;

// The practice sessions of `s` (its practice slot); `s` must outlive the link.
std::shared_ptr<PracticeLink> PracticeSessionsOf(Server& s);

}  // namespace korvane::app
