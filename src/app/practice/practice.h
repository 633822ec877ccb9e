// The practice feature as the rest of the service sees it: the routes, the
// get-or-start of the one practice session that tutorial capture also uses,
// and the check other local features consult. The session itself
// (practice_session.h: phase, done, flags) and the window probe with its
// error mapping (practice_throw.h) are shared through their own headers.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "app/practice/practice_session.h"
#include "app/practice/practice_slot.h"
#include "app/practice/practice_throw.h"
#include "platform/context.h"
#include "platform/result.h"

namespace korvane::http {
class Request;
}

namespace korvane::app {

class Server;
class Router;

// The practice slot for `s` (made by Server::Open from its settings): the
// live session, its options and the host it checks the game with.
practice::PracticeSlot& PracticeSlotOf(Server& s);

// Whether the request may use the player's own game: a loopback request on a
// local site with a valid CS2_BIN.
bool PracticeInstallation(const Server& s, const http::Request& req);

// getPractice: the live session for `map`, or a new one after every start
// check (map installed, configs, map prepared, Steam, the slot, playback, a
// native recording, the game not running). Refusals are user-facing errors.
// The caller has checked PracticeInstallation.
Result<std::shared_ptr<practice::PracticeSession>> GetPractice(Server& s, const ContextPtr& ctx,
                                                               const std::string& map);

// The refusal of a map the local game does not have (400).
inline constexpr const char* kMsgMapMissing = "本机 CS2 未安装所选地图";

// GET/POST /api/practice, POST /api/practice/throw and /api/practice/reset.
void RegisterPracticeRoutes(Server& s, Router& r);

}  // namespace korvane::app
